// The command reference library under /api/commands: list, read, create, change and delete commands
// (user commands in the VEK node, factory commands from the shipped seed), the pins per organisation,
// where they are stored and opening the factory folder. The operations are the plain functions of
// services/commands/commands.h; this module adds the request's tenant and at start moves the older
// user folder into the node and pushes the seed (both again whenever the node comes up).
#include "auth/instance_mode.h"
#include "http/http_error.h"
#include "services/commands/commands.h"
#include "services/feature_module.h"
#include "services/knowledge/content_routes.h"
#include "services/knowledge/operations.h"
#include "services/projects/local_tool.h"
#include "services/vek/supervise.h"

namespace zom::commands_api {

namespace {

using json = nlohmann::ordered_json;
namespace kb = knowledge;

constexpr const char* kSignIn = "Sign in required to use Commands.";
constexpr size_t kMaxTextChars = 64 * 1024;

std::vector<http::Field> command_fields(bool create) {
  auto text = [&](const char* name, size_t cap, const char* def) {
    http::Field f = http::str_field(name).max_len(cap);
    return create ? (def ? f.def(def) : f.required()) : f.nullable();
  };
  http::Field requires_list = http::arr_field("requires").items(http::FieldType::String);
  http::Field tags = http::arr_field("tags").items(http::FieldType::String);
  http::Field dangerous = http::bool_field("dangerous");
  return {text("title", http::kMaxNameChars * 4, nullptr),
          text("command", kMaxTextChars, nullptr),
          text("description", kMaxTextChars, ""),
          text("context", http::kMaxNameChars, "local"),
          text("category", http::kMaxNameChars, "general"),
          create ? requires_list.def(json::array()) : requires_list.nullable(),
          create ? dangerous.def(false) : dangerous.nullable(),
          create ? tags.def(json::array()) : tags.nullable(),
          text("notes", kMaxTextChars, "")};
}

void add_routes(http::Router& r, Services& s) {
  static http::SchemaPtr create_schema = http::make_schema("CreateCommandBody", command_fields(true));
  static http::SchemaPtr update_schema = http::make_schema("UpdateCommandBody", command_fields(false));

  auto route = [](http::Route& rt, const char* summary) -> http::Route& {
    return rt.describe(summary).tag("commands").guarded(http::Scope::SelfHostSignedIn).refusals(kSignIn);
  };
  // A handler answering what `op(req, tenant)` makes for the request's tenant.
  auto for_tenant = [&s](auto op) -> http::Handler {
    return [&s, op](http::Request& req) {
      return kb::answer(s, req, [&](const tenant::Tenant& t) { return op(req, t); });
    };
  };
  auto id_of = [](http::Request& req) { return req.param("cmd_id"); };

  route(r.get("/data-location", for_tenant([&s](http::Request&, const tenant::Tenant& t) {
                return kb::commands_data_location(s.paths, t);
              })),
        "Where commands are stored");
  route(r.post("/reveal-factory", for_tenant([&s](http::Request&, const tenant::Tenant& t) {
                 std::string folder = kb::commands_data_location(s.paths, t)["factory"]["path"];
                 // A self-hosted server has no desktop: nothing is opened there.
                 if (auto problem = projects::open_in_file_manager(s.launcher, s.instance_mode, folder))
                   throw http::HttpError(500, *problem);
                 return json{{"status", "ok"}};
               })),
        "Open the factory commands folder");
  route(r.get("/pins", for_tenant([&s](http::Request&, const tenant::Tenant& t) { return kb::read_pins(s.paths, t); })),
        "Pinned commands");
  route(r.post("/pins/{cmd_id}", for_tenant([&s, id_of](http::Request& req, const tenant::Tenant& t) {
                 return kb::pin_command(s, t, id_of(req));
               })),
        "Pin a command");
  route(r.del("/pins/{cmd_id}", for_tenant([&s, id_of](http::Request& req, const tenant::Tenant& t) {
                return kb::unpin_command(s.paths, t, id_of(req));
              })),
        "Unpin a command");
  route(r.get("", for_tenant([&s](http::Request&, const tenant::Tenant& t) { return kb::list_commands(s, t); })),
        "Commands");
  route(r.post("", for_tenant([&s](http::Request& req, const tenant::Tenant& t) {
                 return kb::create_command(s, t, req.valid_body());
               })),
        "Create a command")
      .body(create_schema);
  route(r.get("/{cmd_id}", for_tenant([&s, id_of](http::Request& req, const tenant::Tenant& t) {
                return kb::get_command(s, t, id_of(req));
              })),
        "One command");
  route(r.put("/{cmd_id}", for_tenant([&s, id_of](http::Request& req, const tenant::Tenant& t) {
                return kb::update_command(s, t, id_of(req), req.valid_body());
              })),
        "Change a user command")
      .body(update_schema);
  route(r.del("/{cmd_id}", for_tenant([&s, id_of](http::Request& req, const tenant::Tenant& t) {
                return kb::delete_command(s, t, id_of(req));
              })),
        "Delete a user command");
}

// The factory folder at once; the legacy move and the seed push run on the VEK supervision thread at
// start and again whenever the node comes up after being down (a node down at start keeps the files).
void on_start(Services& s) {
  std::error_code ec;
  std::filesystem::create_directories(kb::commands_factory_dir(s.paths), ec);
  s.vek.add_came_up_hook("commands legacy migration", [&s] { kb::migrate_legacy_commands(s); });
  s.vek.add_came_up_hook("commands factory", [&s] { kb::sync_factory_commands_to_vek(s); });
}

}  // namespace

FeatureModule module() {
  return {.name = "commands_api",
          .prefix = "/api/commands",
          .order = router_order::commands,
          .add_routes = add_routes,
          .on_start = on_start};
}

}  // namespace zom::commands_api
