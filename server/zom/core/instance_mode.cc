/*
 * Decides whether the instance runs as local or self-host and serves that decision over HTTP. The
 * mode is worked out again on each call, from the settings file first and then from the
 * environment, so a change made through the PUT route counts from the next call on. Start-up hands
 * over the database adapter, which the user count needs to tell whether real accounts exist. Mode
 * and user count together decide whether sign-in is required and who may switch back to local.
 */
#include "instance_mode.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "api/http_error.h"
#include "api/request.h"
#include "api/response.h"
#include "api/router.h"
#include "api/schema.h"
#include "auth/current_user.h"
#include "database/adapter.h"
#include "utils/app_paths.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/redact.h"
#include "utils/state_file.h"
#include "utils/strings.h"

namespace zom::instance_mode {

using json = nlohmann::ordered_json;

namespace {

auto& logger() {
  static auto l = log::get("zom.app_mode");
  return l;
}

// The two locks guard different things and no function here holds both: write_mu orders writers of
// the settings file, mu covers the adapter and the listen host.
struct State {
  std::mutex write_mu;  // the settings file is written under this lock
  std::mutex mu;
  std::shared_ptr<db::Adapter> adapter;
  std::string listen_host = "127.0.0.1";
};

State& state() {
  // Allocated once and not deleted, so the locks stay usable while other static objects are torn
  // down at exit.
  static State* s = new State();
  return *s;
}

// "local", "self-host" or "" (no decision) from the settings file.
std::string mode_from_file() {
  std::filesystem::path p = settings_file();
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return "";  // no file: no decision
  std::ifstream in(p);
  if (!in) {
    logger()->warn("Could not load app mode from file: cannot open {}", p.string());
    return "";
  }
  try {
    std::stringstream ss;
    ss << in.rdbuf();
    json doc = json::parse(ss.str());
    // A document without a string under "mode" counts as no decision, just like a missing file,
    // and is not logged.
    if (!doc.is_object() || !doc.contains("mode") || !doc["mode"].is_string()) return "";
    std::string m = str::lower(str::trim(doc["mode"].get<std::string>()));
    // " Self-Host " becomes "self-host" and is accepted; a word such as "server" gives "", which
    // sends get_mode on to the environment.
    return (m == "self-host" || m == "local") ? m : "";
  } catch (const std::exception& e) {
    logger()->warn("Could not load app mode from file: {}", redact::safe_error_message(e));
    return "";
  }
}

bool is_loopback_host(const std::string& h) {
  return h == "127.0.0.1" || h == "::1" || h == "localhost" || str::starts_with(h, "127.");
}

bool is_admin_user(const std::optional<auth::CurrentUser>& u) { return u && (u->is_admin || u->role == "admin"); }

}  // namespace

std::filesystem::path settings_file() {
  std::string dir = app_paths::env_trimmed("TESSARYN_SETTINGS_DIR");
  std::filesystem::path base = dir.empty() ? paths::backend_root() : std::filesystem::path(dir);
  return base / "tessaryn_settings.json";
}

std::string get_mode() {
  std::string m = mode_from_file();
  if (!m.empty()) return m;
  std::string env = str::lower(app_paths::env_trimmed("TESSARYN_MODE"));
  if (env == "self-host" || env == "local") return env;
  std::string url = str::lower(app_paths::env_trimmed("APP_PUBLIC_URL"));
  if (url.empty()) return "local";
  if (url.find("localhost") != std::string::npos || url.find("127.0.0.1") != std::string::npos) return "local";
  return "self-host";
}

bool is_self_host_runtime() { return get_mode() == "self-host"; }

std::string get_version_source() { return is_self_host_runtime() ? "server" : "local"; }

// The users are counted only in local mode; self-host settles the answer without a query.
bool is_auth_required() { return is_self_host_runtime() || count_real_users() > 0; }

// The comparison is exact, so callers must trim and lower-case the value first, as the PUT route
// does.
void write_mode(const std::string& mode) {
  if (mode != "local" && mode != "self-host") throw std::invalid_argument("mode must be 'local' or 'self-host'");
  std::lock_guard<std::mutex> lock(state().write_mu);
  std::filesystem::path p = settings_file();
  // With TESSARYN_SETTINGS_DIR set, the folder may not exist yet, and the write below needs it.
  std::filesystem::create_directories(p.parent_path());
  state_file::write(p, json{{"mode", mode}});
}

long long count_real_users() {
  std::shared_ptr<db::Adapter> a;
  {
    // The pointer is copied under the lock and the query runs after its release. A slow database
    // then does not block the setters, and the copy keeps the adapter alive even if another one is
    // set meanwhile.
    std::lock_guard<std::mutex> lock(state().mu);
    a = state().adapter;
  }
  if (!a) return 0;
  try {
    auto s = a->get_session();
    long long n = 0;
    for (const auto& row : s->query("SELECT user_metadata FROM users")) {
      json meta = db::json_column(row["user_metadata"]);
      // Only a boolean true under "system" takes a row out of the count. Three rows, one of them
      // with system true, give 2; the text "true" would still be counted.
      bool system = meta.is_object() && meta.contains("system") && meta["system"].is_boolean() &&
                    meta["system"].get<bool>();
      if (!system) ++n;
    }
    return n;
  } catch (const std::exception& e) {
    logger()->warn("Could not count users: {}", redact::safe_error_message(e));
    return 0;
  }
}

void set_db_adapter(std::shared_ptr<db::Adapter> adapter) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().adapter = std::move(adapter);
}

void set_listen_host(const std::string& host) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().listen_host = host;
}

bool listens_on_loopback_only() {
  std::lock_guard<std::mutex> lock(state().mu);
  return is_loopback_host(state().listen_host);
}

void build_router(http::Router& r) {
  r.get("/mode", [](http::Request&) {
     // Mode and user count are read once each, so the four fields of the reply agree with each
     // other. auth_required repeats the rule of is_auth_required without a second count. Self-host
     // without users gives auth_required true and can_revert_to_local true.
     bool self_host = is_self_host_runtime();
     bool has_users = count_real_users() > 0;
     json body = {{"mode", self_host ? "self-host" : "local"},
                  {"has_users", has_users},
                  {"auth_required", self_host || has_users},
                  {"can_revert_to_local", self_host && !has_users}};
     return http::Response::json_body(body);
   })
      .describe("Instance mode and whether the user interface must ask for sign-in")
      .tag("app");

  r.put("/mode", [](http::Request& req) {
     json body = req.valid_body();
     std::string mode = str::lower(str::trim(body["mode"].get<std::string>()));
     // Checked here as well as in write_mode, so that a wrong value is answered with 400 and not
     // with the std::invalid_argument thrown there.
     if (mode != "local" && mode != "self-host") throw http::HttpError(400, "mode must be 'local' or 'self-host'");
     if (mode == "local" && is_self_host_runtime()) {
       // Back to local mode: once real accounts exist, or while the server is reachable from other
       // machines, only a signed-in administrator may open the instance up.
       if (count_real_users() > 0 || !listens_on_loopback_only()) {
         // A caller who is not signed in yields an empty optional, which is_admin_user treats as
         // false, so that case is also answered with 403.
         if (!is_admin_user(auth::get_optional_current_user(req)))
           throw http::HttpError(403, "Only admins can change instance mode in self-host.");
       }
     }
     write_mode(mode);
     return http::Response::json_body(
         json{{"mode", mode}, {"message", "Instance mode updated. Refresh the page to apply."}});
   })
      .body(http::make_schema("AppModeUpdate", {http::str_field("mode").required()}))
      .describe("Switch the instance between local and self-host mode")
      .tag("app");
}

}  // namespace zom::instance_mode
