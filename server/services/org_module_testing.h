// A test fixture for one feature module's routes in process: a SQLite database holding three
// accounts, each the owner of an organisation of its own (alice of org-a, bob of org-b, root of
// org-r), tokens signed for them, and calls through App::handle.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/accounts.h"
#include "auth/auth_manager.h"
#include "base/environment.h"
#include "base/environment_testing.h"
#include "base/paths.h"
#include "db/adapter.h"
#include "db/tables.h"
#include "http/app.h"
#include "http/request_testing.h"
#include "services/feature_module.h"
#include "services/host.h"
#include "services/services.h"
#include "support/testing.h"

namespace zom::module_testing {

// An answer of OrgModuleTest::call.
struct Answer {
  int status = 0;
  nlohmann::ordered_json body;  // discarded when the answer is no JSON
};

// An answer's body as its caller learns from it: the error frame's echo of the request (path, time)
// left out.
inline nlohmann::ordered_json told(nlohmann::ordered_json body) {
  if (body.is_object()) {
    body.erase("timestamp");
    body.erase("path");
  }
  return body;
}

class OrgModuleTest : public ::testing::Test {
 protected:
  // Changes the settings the services are handed (settings_under(tmp) to begin with), and their folders
  // (Paths::under(tmp) to begin with).
  using SettingsFor = std::function<void(Environment& env, const std::filesystem::path& tmp)>;
  using PathsFor = std::function<void(Paths& paths, const std::filesystem::path& tmp)>;

  // The key the services seal and open their secrets with (handed in, as the desktop shell hands the
  // backend its key).
  static constexpr const char* kSecretsKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";

  // The services' folders are Paths::under(tmp) as `paths_for` changes them, their settings
  // settings_under(tmp) as `settings_for` changes them, their secrets key kSecretsKey, their SSH
  // settings ssh_under(tmp); the process environment is left as it is.
  explicit OrgModuleTest(const SettingsFor& settings_for = {}, const PathsFor& paths_for = {})
      : host_(Host{.paths = paths_under(tmp.path(), paths_for), .launcher = &launcher, .ssh = ssh_under(tmp.path())}
                  .with_key(kSecretsKey)),
        settings_(settings_under(tmp.path(), settings_for)) {}
  // The settings start-up reads for a backend laid out in `tmp` (env_testing::settings_under), as
  // `change` changes them.
  static Environment settings_under(const std::filesystem::path& tmp, const SettingsFor& change = {}) {
    Environment env = env_testing::settings_under(tmp);
    if (change) change(env, tmp);
    return env;
  }
  // Verified host keys, from <tmp>/known_hosts (else <tmp>/home/.ssh/known_hosts): never the keys of
  // the user running the tests.
  static remote::SshSettings ssh_under(const std::filesystem::path& tmp) {
    return {.known_hosts = tmp / "known_hosts", .user_known_hosts = tmp / "home/.ssh/known_hosts"};
  }
  static Paths paths_under(const std::filesystem::path& tmp, const PathsFor& change = {}) {
    Paths paths = Paths::under(tmp);
    if (change) change(paths, tmp);
    return paths;
  }

  // Signs tokens with `secret`, seeds the three accounts and mounts `m`'s routes under its prefix.
  void mount(const FeatureModule& m, const std::string& secret) {
    nlohmann::ordered_json cfg = {{"auth", {{"secret_key", secret}, {"algorithm", "HS256"}}}};
    services.auth_manager.set(std::make_unique<auth::AuthManager>(cfg, tmp.path() / "auth_secret.key"));
    adapter = db::create_adapter("sqlite", "sqlite:///" + (tmp.path() / "main.db").string());
    services.database.set(adapter);
    auto session = adapter->get_session();
    for (const auto& [id, org] : {std::pair{alice, "org-a"}, std::pair{bob, "org-b"}, std::pair{root, "org-r"}}) {
      insert_account(*session, id);
      auth::accounts::create_organization(*session, db::Dialect::kSqlite, org, id, org, org);
    }
    session->commit();
    mount_routes(app, services, {&m});
  }

  std::string token(const std::string& user_id, const std::string& role = "standard") {
    return services.auth_manager.get().create_access_token(
        nlohmann::ordered_json{{"sub", "user-" + user_id}, {"user_id", user_id}, {"role", role}});
  }

  // `method` `path` from 127.0.0.1 without a body, with `tok` as bearer when given: for a test to fill in
  // further (multipart files, as the frame hands them over) before app.handle.
  http::Request local_request(const std::string& method, const std::string& path, const std::string& tok = "") {
    http::Request r = http::test_request(method, path);
    if (!tok.empty()) r.headers.emplace_back("Authorization", "Bearer " + tok);
    return r;
  }

  // GET `path` from 127.0.0.1, with `tok` as bearer when given; the status must be `want`.
  nlohmann::ordered_json get_json(const std::string& path, const std::string& tok = "", int want = 200) {
    http::Request r = local_request("GET", path, tok);
    http::Response res = app.handle(r);
    EXPECT_EQ(res.status, want) << path << ": " << res.body;
    return nlohmann::ordered_json::parse(res.body);
  }

  // `method` `path` from 127.0.0.1: a JSON body when `body` is not null, `tok` as bearer when given, and
  // the query values (also written into the query string).
  http::Response request(const std::string& method, const std::string& path,
                         const nlohmann::ordered_json& body = nullptr, const std::string& tok = "",
                         const std::multimap<std::string, std::string>& query = {}) {
    http::Request r = local_request(method, path);
    for (const auto& [k, v] : query) {
      r.query_string += (r.query_string.empty() ? "" : "&") + k + "=" + v;
      r.query.emplace(k, v);
    }
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    if (!tok.empty()) r.headers.emplace_back("Authorization", "Bearer " + tok);
    return app.handle(r);
  }

  // Adds an account that belongs to no organisation (after mount); answers its id.
  std::string add_user_without_organisation(const std::string& id = "dddddddd-0000-0000-0000-000000000004") {
    auto session = adapter->get_session();
    insert_account(*session, id);
    session->commit();
    return id;
  }

  // The account row of `id` ("user-<id>", no usable password).
  static void insert_account(db::Session& session, const std::string& id) {
    db::insert_row(session, db::Dialect::kSqlite, "users",
                   {{"id", id},
                    {"username", "user-" + id},
                    {"hashed_password", "x"},
                    {"created_at", "2026-01-01 00:00:00.000000"},
                    {"updated_at", "2026-01-01 00:00:00.000000"}});
  }

  // A token of `user_id` with can_manage_users granted on it (an administrator without a role table).
  std::string admin_token(const std::string& user_id) {
    return services.auth_manager.get().create_access_token(nlohmann::ordered_json{
        {"sub", "user-" + user_id}, {"user_id", user_id}, {"role", "admin"}, {"permissions", {"can_manage_users"}}});
  }

  // `method` `target` (a path with an optional query, values sent as they are), through request(); the
  // answer's body read as JSON (discarded when it is none).
  Answer call(const std::string& method, const std::string& target,
              const std::optional<nlohmann::ordered_json>& body = std::nullopt, const std::string& tok = "") {
    auto q = target.find('?');
    std::multimap<std::string, std::string> query;
    if (q != std::string::npos) {
      std::string rest = target.substr(q + 1);
      size_t at = 0;
      while (at <= rest.size()) {
        size_t end = rest.find('&', at);
        if (end == std::string::npos) end = rest.size();
        std::string pair = rest.substr(at, end - at);
        auto eq = pair.find('=');
        query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        at = end + 1;
      }
    }
    http::Response res =
        request(method, target.substr(0, q), body ? *body : nlohmann::ordered_json(nullptr), tok, query);
    return {res.status, nlohmann::ordered_json::parse(res.body, nullptr, false)};
  }

  // Each of `routes` (method, path), called without a sign-in, is refused with 401 and `error`.
  void expect_sign_in_required(const std::vector<std::pair<std::string, std::string>>& routes,
                               const std::string& error) {
    for (const auto& [method, path] : routes) {
      Answer a = call(method, path);
      EXPECT_EQ(a.status, 401) << method << " " << path;
      EXPECT_EQ(a.body.value("error", ""), error) << a.body.dump();
    }
  }

  testing_support::TempDir tmp;
  // The launcher of the services' children: they start from this process's environment unless a test
  // assigns a launcher of its own (launcher_testing::launcher_with) for the calls that follow.
  ProcessLauncher launcher;

 private:
  Host host_;
  Environment settings_;

 protected:
  std::shared_ptr<db::Adapter> adapter;
  http::App app;
  Services services{nlohmann::ordered_json::object(), host_, settings_};
  const std::string alice = "aaaaaaaa-0000-0000-0000-000000000001";
  const std::string bob = "bbbbbbbb-0000-0000-0000-000000000002";
  const std::string root = "cccccccc-0000-0000-0000-000000000003";
};

}  // namespace zom::module_testing
