// The /api/deploy/notifications routes: list, create, change, delete and test notification channels
// (answers never hold a target URL), and the dispatcher started and stopped with the module.
#include "features/notifications/routes.h"

#include <memory>

#include "auth/instance_mode.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "services/feature_module.h"
#include "services/outbound/secret_rule.h"

namespace zom::notifications {

namespace {

namespace ja = json_access;

auto& logger() { return log::named<"zom.notifications">(); }

// Counted in bytes by size(). The body schema admits up to 8 * 1024, so a URL of 2118 bytes passes
// the schema and is refused by check_body with kBadTarget.
constexpr size_t kMaxTargetUrlChars = 2048;
constexpr const char* kBadTarget = "target_url must be an https address (http only for 127.0.0.1 or localhost).";

// Built anew on each call, so the handlers keep no channel state between requests; what they share
// is the file, its locks and the keyring from Services. The dispatcher gets its own store on the
// same file.
ChannelStore store_of(Services& s) {
  return ChannelStore(s.paths.deploy_data / kChannelsFileName, s.file_locks, s.keyring);
}

// Fields are copied in after the status, so a field named "status" would replace "ok".
http::Response ok(json fields) {
  json out = {{"status", "ok"}};
  for (auto& [k, v] : fields.items()) out[k] = v;
  return http::Response::json_body(out);
}

// Whose channels: local mode, every channel (open). Self-host: the frame admitted an administrator
// (can_manage_users, the routes' Scope::SelfHostAdmin); the channels are those of the caller's
// organisation, and a caller without one is answered 401 "Could not resolve organization membership".
tenant::Tenant channel_tenant(Services& s, http::Request& req) {
  tenant::Tenant t = s.auth.tenant(req);
  t.require_org();
  return t;
}

// The loop reads unsigned chars because a UTF-8 byte such as 0xC3 is negative where char is
// signed, and would then compare below 0x20 and be refused as a control character.
bool has_control_char(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Checks the body's type, events and (when given) target URL; the refusal text, or none.
std::optional<std::string> check_body(const json& body, const std::optional<std::string>& url) {
  // The checks run in the order type, events, URL, and the first that fails gives the refusal
  // text.
  std::string type = ja::text(body, "type").value_or("");
  if (!is_channel_type(type)) return "type must be one of: slack, discord, webhook";
  // Unknown names are collected before answering, so one reply lists them together:
  // deploy_success, a, b gives "Unknown event type(s): a, b".
  std::vector<std::string> unknown;
  const json& events = ja::member(body, "events");
  if (events.is_array())
    for (const auto& e : events)
      if (!e.is_string() || !is_event_type(e.get<std::string>())) unknown.push_back(ja::as_text(e));
  if (!unknown.empty()) return "Unknown event type(s): " + str::join(unknown, ", ");
  // An absent URL passes here, because an update may leave it out; create_channel refuses that
  // case itself.
  if (url && (url->size() > kMaxTargetUrlChars || has_control_char(*url) || !outbound::may_carry_secret(*url)))
    return std::string(kBadTarget);
  return std::nullopt;
}

// A blank target counts as absent: "   " gives none, which create refuses as missing and update
// takes as "keep the stored one".
std::optional<std::string> given_url(const json& body) {
  auto url = ja::text(body, "target_url");
  if (!url || str::trim(*url).empty()) return std::nullopt;
  return str::trim(*url);
}

// Builds the record from the body alone, with no merge of stored values. A PUT holding just a type
// therefore gives an empty label, enabled true, no project and the full event list, whatever the
// channel had before.
ChannelRecord record_from(const json& body, std::string id) {
  ChannelRecord c;
  c.id = std::move(id);
  auto project = ja::text(body, "project_id");
  if (project && !str::trim(*project).empty()) c.project_id = str::trim(*project);
  c.type = ja::text(body, "type").value_or("");
  c.label = ja::text(body, "label").value_or("");
  c.enabled = ja::boolean(body, "enabled").value_or(true);
  std::vector<std::string> events = ja::texts(body, "events");
  // An empty or missing list subscribes the channel to the full set of event types, so a stored
  // record names its events explicitly.
  c.events = events.empty() ? all_event_types() : events;
  return c;
}

http::Response list_channels(Services& s, http::Request& req) {
  tenant::Tenant t = channel_tenant(s, req);
  std::optional<std::string> project = req.query_value("project_id");
  json out = json::array();
  // Without project_id the store is asked with no project and answers the global channels. Each
  // record is sanitized on its way out, since the raw one holds the sealed target.
  for (const auto& c : store_of(s).get_channels_for_project(t, project))
    out.push_back(sanitize_channel_for_api(s.keyring, c));
  return ok({{"channels", out}});
}

http::Response create_channel(Services& s, http::Request& req) {
  tenant::Tenant t = channel_tenant(s, req);
  const json& body = req.valid_body();
  std::optional<std::string> url = given_url(body);
  // check_body runs before the test for a missing target, so a body with both a bad type and no
  // target is refused for its type.
  if (auto refusal = check_body(body, url)) throw http::HttpError::invalid(*refusal);
  if (!url) throw http::HttpError::invalid("target_url is required when creating a channel.");
  ChannelRecord saved = store_of(s).save_channel(t, record_from(body, new_channel_id()), url);
  return ok({{"channel", sanitize_channel_for_api(s.keyring, saved)}});
}

http::Response update_channel(Services& s, http::Request& req) {
  tenant::Tenant t = channel_tenant(s, req);
  ChannelStore store = store_of(s);
  const std::string& id = req.param("channel_id");
  // The lookup is made for the caller's tenant and before the body checks: another organisation's
  // channel answers 404 like an unknown id, even when the body has an unknown type.
  std::optional<ChannelRecord> stored = store.get_channel(t, id);
  if (!stored) throw http::HttpError::not_found("Notification channel not found.");
  const json& body = req.valid_body();
  std::optional<std::string> url = given_url(body);
  if (auto refusal = check_body(body, url)) throw http::HttpError::invalid(*refusal);
  // The id comes from the stored record, not from the body, so an "id" in the body cannot point
  // the write at another channel.
  ChannelRecord record = record_from(body, stored->id);
  // record_from leaves created_at unset; without this copy an update would lose the creation time.
  record.created_at = stored->created_at;
  ChannelRecord saved = store.save_channel(t, record, url);
  return ok({{"channel", sanitize_channel_for_api(s.keyring, saved)}});
}

http::Response delete_channel(Services& s, http::Request& req) {
  tenant::Tenant t = channel_tenant(s, req);
  // No lookup is needed first: for an id the tenant does not have, the store throws, which becomes
  // the 404 of a second delete.
  store_of(s).delete_channel(t, req.param("channel_id"));
  return ok({{"message", "Notification channel deleted."}});
}

http::Response test_channel(Services& s, http::Request& req, const SendOptions& send) {
  tenant::Tenant t = channel_tenant(s, req);
  std::optional<ChannelRecord> channel = store_of(s).get_channel(t, req.param("channel_id"));
  if (!channel) throw http::HttpError::not_found("Notification channel not found.");
  json payload = {{"event", "test"},
                  {"project_name", "Tessaryn"},
                  {"message", "This is a test notification from Tessaryn."},
                  {"timestamp", utc_now_text()}};
  // Neither enabled nor the event list is consulted. The send runs on the request's thread, so the
  // caller waits for the receiver's answer or for the timeout in `send`. Failures come back in the
  // result with their text already masked, and become a 502.
  SendResult r = dispatch_to_channel(s.keyring, *channel, payload, send);
  if (r.ok) return ok({{"detail", "Test notification sent."}});
  throw http::HttpError::bad_gateway(r.error.empty() ? "Failed to send test notification." : r.error);
}

http::SchemaPtr channel_schema() {
  // Built on the first call and then shared by the create and update routes, which therefore
  // accept the same body.
  static http::SchemaPtr schema = http::make_schema(
      "ChannelBody",
      {http::str_field("id").nullable().max_len(http::kMaxNameChars).describe("ignored; an update takes the path's id"),
       http::str_field("project_id").nullable().max_len(http::kMaxNameChars).describe("none: a global channel"),
       http::str_field("type").required().max_len(32).describe("slack, discord or webhook"),
       http::str_field("label").def("").max_len(http::kMaxNameChars), http::bool_field("enabled").def(true),
       http::str_field("target_url").nullable().max_len(8 * 1024).describe("on update, none keeps the stored URL"),
       http::arr_field("events").items(http::FieldType::String).describe("empty: all three event types")});
  return schema;
}

}  // namespace

void add_notification_routes(http::Router& r, Services& s, const SendOptions& send) {
  auto admin = [](http::Route& route, const char* what) -> http::Route& {
    return route.describe(what).tag("notifications").guarded(http::Scope::SelfHostAdmin);
  };
  // A channel's refusals (a body that does not fit, an unknown channel, a target that failed) answer in
  // the status envelope; the caller's own (sign-in, organisation) in the frame's.
  auto refusing = [&admin](http::Route& route, const char* what) -> http::Route& {
    return admin(route, what)
        .errors_as(http::Envelope::Status, {errors::Code::Invalid, errors::Code::NotFound, errors::Code::BadGateway});
  };
  // Listing has no channel id, body or target to refuse, so it keeps the frame's own error form
  // and uses `admin` directly.
  admin(r.get("/channels", with(s, list_channels)),
        "Notification channels of a project (else the global ones), without target URLs")
      .query({http::str_field("project_id").max_len(http::kMaxNameChars)});
  refusing(r.post("/channels", with(s, create_channel)),
           "Create a notification channel; its target URL is stored sealed")
      .body(channel_schema())
      .sensitive();
  refusing(r.put("/channels/{channel_id}", with(s, update_channel)),
           "Change a notification channel; without target_url the stored one is kept")
      .body(channel_schema())
      .sensitive();
  refusing(r.del("/channels/{channel_id}", with(s, delete_channel)), "Delete a notification channel");
  // A lambda in place of with(), because test_channel also takes the send options. `send` is
  // copied, as the route outlives this function's parameter; Services is held by reference and
  // must outlive the router.
  refusing(r.post("/channels/{channel_id}/test", [&s, send](http::Request& req) { return test_channel(s, req, send); }),
           "Send a test notification to a channel, enabled or not");
}

void start_dispatcher(Services& s, const SendOptions& send, std::unique_ptr<Dispatcher>& running) {
  try {
    // The dispatcher reaches `running` only once start() has returned. If it throws, the
    // half-started one is destroyed during unwinding and the slot stays as it was. The exception
    // ends here, so the channel routes keep working without event delivery.
    auto d = std::make_unique<Dispatcher>(s.events, store_of(s), s.env, s.vek, send);
    d->start();
    running = std::move(d);
  } catch (const std::exception& e) {
    logger()->error("Notification dispatcher not started: {}", redact::mask_sensitive_str(e.what()));
  }
}

FeatureModule module_with(SendOptions send) {
  // The module's dispatcher while it runs.
  auto running = std::make_shared<std::unique_ptr<Dispatcher>>();
  // The start and stop hooks hold the same shared slot, so stop destroys the dispatcher that start
  // put there. After a failed start the slot is empty and the reset does nothing.
  return {.name = "notifications",
          .prefix = "/api/deploy/notifications",
          .order = router_order::notifications,
          .add_routes = [send](http::Router& r, Services& s) { add_notification_routes(r, s, send); },
          .on_start = [send, running](Services& s) { start_dispatcher(s, send, *running); },
          .on_stop = [running] { running->reset(); }};
}

FeatureModule module() { return module_with({}); }

}  // namespace zom::notifications
