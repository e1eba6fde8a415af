#include "services/vek/client.h"

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "http/http_error.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"
#include "services/vek/bridge.h"
#include "services/vek/status.h"

namespace zom::vek::client {

namespace {

auto& logger() {
  static auto l = log::get("zom.vek_client");
  return l;
}

}  // namespace

json request(Node& node, const std::string& method, const std::string& path, const std::optional<json>& body,
             std::chrono::milliseconds timeout) {
  outbound::HttpRequest req;
  req.method = method;
  req.url = base_url(node.env()) + path;
  req.timeout = timeout;
  req.headers = {{"x-olvanor-source-application", kProduct}, {"x-olvanor-actor", kProduct}};
  std::string secret = local_secret();
  if (!secret.empty() && outbound::may_carry_secret(req.url)) req.headers.emplace_back(kSecretHeader, secret);
  if (body) {
    req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  outbound::HttpResult res = outbound::send(req);
  if (!res.ok()) {
    std::string why = std::string(outbound::failure_name(res.failure)) + ": " + redact::mask_sensitive_str(res.error);
    logger()->debug("VEK {} {} unreachable: {}", method, path, why);
    // curl's text names hosts and protocol steps: the log gets it, the status the failure's kind.
    node.mark_unreachable("VEK request failed (" + std::string(outbound::failure_name(res.failure)) + ")");
    throw http::HttpError(503, "VEK service unavailable");
  }
  node.mark_reachable();
  if (res.status >= 400) {
    std::string text = res.body.substr(0, 500);
    if (!auth::is_valid_utf8(text))
      text =
          json_reader::parse<json>(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
    throw http::HttpError(res.status, text);
  }
  if (res.body.empty()) return json::object();
  json parsed = json_reader::parse_or_discarded<json>(res.body);
  if (parsed.is_discarded()) throw std::runtime_error("VEK answered " + method + " " + path + " with no JSON");
  return parsed;
}

std::optional<std::string> scope_of(const tenant::Tenant& tenant) {
  if (tenant.whole_instance()) return std::nullopt;
  return tenant.require_org();
}

std::string with_scope(const std::string& path, const tenant::Tenant& tenant) {
  std::optional<std::string> scope = scope_of(tenant);
  if (!scope) return path;
  return path + (path.find('?') == std::string::npos ? "?" : "&") + "scope=" + auth::percent_encode(*scope);
}

void require_vek_or_fail_fast(const Node& node) {
  if (!node.is_known_healthy()) throw http::HttpError(503, kFailFastText);
}

void sync_factory_entries(Node& node, const std::string& route, const json& entries, const std::string& product) {
  if (!entries.is_array() || entries.empty()) return;
  try {
    json answer = request(node, "POST", route, json{{"product", product}, {"entries", entries}});
    json errors = answer.contains("errors") ? answer["errors"] : json::array();
    logger()->info("factory_vek_sync: {} synced={}/{} errors={}", route, answer.value("synced", json()).dump(),
                   answer.value("total", json()).dump(), errors.dump());
  } catch (const std::exception& e) {
    logger()->info("factory_vek_sync: {} skipped (VEK unavailable?): {}", route, redact::mask_sensitive_str(e.what()));
  }
}

}  // namespace zom::vek::client
