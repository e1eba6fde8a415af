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
#include "db/adapter.h"
#include "db/tables.h"
#include "http/app.h"
#include "services/feature_module.h"
#include "support/testing.h"

namespace zom::module_testing {

// An answer of OrgModuleTest::call.
struct Answer {
  int status = 0;
  nlohmann::ordered_json body;  // discarded when the answer is no JSON
};

class OrgModuleTest : public ::testing::Test {
 protected:
  using EnvFor = std::function<std::vector<testing_support::ScopedEnv::Var>(const std::filesystem::path& tmp)>;

  // `env_for` gives the variables set before the services are made; they may name folders in `tmp`.
  explicit OrgModuleTest(const EnvFor& env_for) : env_(env_for(tmp.path())) {}

  // Signs tokens with `secret`, seeds the three accounts and mounts `m`'s routes under its prefix.
  void mount(const FeatureModule& m, const std::string& secret) {
    nlohmann::ordered_json cfg = {{"auth", {{"secret_key", secret}, {"algorithm", "HS256"}}}};
    services.auth_manager.set(std::make_unique<auth::AuthManager>(cfg, tmp.path() / "auth_secret.key"));
    adapter = db::create_adapter("sqlite", "sqlite:///" + (tmp.path() / "main.db").string());
    services.database.set(adapter);
    auto session = adapter->get_session();
    for (const auto& [id, org] : {std::pair{alice, "org-a"}, std::pair{bob, "org-b"}, std::pair{root, "org-r"}}) {
      db::insert_row(*session, db::Dialect::kSqlite, "users",
                     {{"id", id},
                      {"username", "user-" + id},
                      {"hashed_password", "x"},
                      {"created_at", "2026-01-01 00:00:00.000000"},
                      {"updated_at", "2026-01-01 00:00:00.000000"}});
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
    http::Request r;
    r.method = method;
    r.path = path;
    r.client = "127.0.0.1";
    r.headers.emplace_back("Host", "127.0.0.1:8000");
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
    db::insert_row(*session, db::Dialect::kSqlite, "users",
                   {{"id", id},
                    {"username", "user-" + id},
                    {"hashed_password", "x"},
                    {"created_at", "2026-01-01 00:00:00.000000"},
                    {"updated_at", "2026-01-01 00:00:00.000000"}});
    session->commit();
    return id;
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

  testing_support::TempDir tmp;

 private:
  testing_support::ScopedEnv env_;

 protected:
  std::shared_ptr<db::Adapter> adapter;
  http::App app;
  Services services{nlohmann::ordered_json::object()};
  const std::string alice = "aaaaaaaa-0000-0000-0000-000000000001";
  const std::string bob = "bbbbbbbb-0000-0000-0000-000000000002";
  const std::string root = "cccccccc-0000-0000-0000-000000000003";
};

}  // namespace zom::module_testing
