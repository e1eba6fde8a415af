// The push-trigger rules: repositories and branches, the webhook's signature and token checks (signed
// here with OpenSSL itself), the replay cache on a clock of its own, and the sealed mapping files.
#include "features/deploy_triggers/push_triggers.h"

#include <gtest/gtest.h>

#include <lockwyn/lockwyn.h>

#include "base/encoding.h"
#include "features/deploy_triggers/webhook_signing_testing.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;

using webhook_testing::github_signature;

TEST(PushTriggersTest, RepositoriesBranchesAndFilters) {
  struct Repo {
    std::string in, out;
  } repos[] = {
      {"  Acme/Shop ", "acme/shop"},
      {"https://github.com/Acme/Shop.git/", "acme/shop"},
      {"https://github.com/acme/shop", "acme/shop"},
      {"git@github.com:Acme/Shop.git", "acme/shop"},
      {"https://gitlab.com/group/app.git", "group/app"},
      {"https://example.org/acme/shop.git", "https://example.org/acme/shop.git"},
  };
  for (const auto& r : repos) EXPECT_EQ(normalize_repo(r.in), r.out) << r.in;

  EXPECT_EQ(extract_branch(nullptr), "main");
  EXPECT_EQ(extract_branch(""), "main");
  EXPECT_EQ(extract_branch("refs/heads/feature/login"), "feature/login");
  EXPECT_EQ(extract_branch("refs/tags/v1.0"), "refs/tags/v1.0");

  // A tag push keeps its full ref, so only "*" takes it.
  struct Filter {
    json branch;
    std::string pushed;
    bool match;
  } filters[] = {
      {"main", "main", true},
      {" ", "main", true},
      {nullptr, "main", true},
      {"*", "feature/x", true},
      {"*", "refs/tags/v1.0", true},
      {"main", "refs/tags/v1.0", false},
      {"v1.0", "refs/tags/v1.0", false},
      {"dev", "main", false},
  };
  for (const auto& f : filters) {
    json m = json::object();
    if (!f.branch.is_null()) m["branch"] = f.branch;
    EXPECT_EQ(branch_filter_matches(m, f.pushed), f.match) << m.dump() << " " << f.pushed;
  }

  EXPECT_EQ(split_owner_repo("acme/shop.web"), std::make_pair(std::string("acme"), std::string("shop.web")));
  for (const char* bad : {"acme", "acme/", "../shop", "acme/..", "acme/a b", "acme/shop/x", "a%2F/b"})
    EXPECT_FALSE(split_owner_repo(bad)) << bad;
}

TEST(PushTriggersTest, SignaturesAndTokens) {
  const std::string body = "{\"ref\":\"refs/heads/main\"}";
  const std::string secret = "s3cret-Of-43-chars";
  std::string good = github_signature(secret, body);
  EXPECT_TRUE(github_signature_ok(body, good, secret));
  EXPECT_FALSE(github_signature_ok(body + " ", good, secret)) << "over the raw bytes";
  EXPECT_FALSE(github_signature_ok(body, good.substr(7), secret)) << "the sha256= prefix is required";
  EXPECT_FALSE(github_signature_ok(body, std::nullopt, secret));
  EXPECT_FALSE(github_signature_ok(body, github_signature("", body), "")) << "an empty secret never passes";

  EXPECT_TRUE(gitlab_token_ok(secret, secret));
  EXPECT_FALSE(gitlab_token_ok(secret + "x", secret));
  EXPECT_FALSE(gitlab_token_ok(std::nullopt, secret));
  EXPECT_FALSE(gitlab_token_ok(std::string(""), ""));
}

TEST(PushTriggersTest, DeliveryCacheKeepsOnlyStartedDeliveriesForADay) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  DeliveryCache cache(3, [&] { return now; });
  std::vector<std::string> a = {"m1 body:aa", "m1 delivery:1"};
  ASSERT_TRUE(cache.reserve(a));
  EXPECT_FALSE(cache.reserve(a)) << "reserved: a concurrent twin is a duplicate";
  cache.release(a);
  EXPECT_TRUE(cache.reserve(a)) << "released when no job started";
  cache.confirm(a);
  EXPECT_FALSE(cache.reserve({"m1 body:aa", "m1 delivery:2"})) << "same body, new delivery id";
  EXPECT_FALSE(cache.reserve({"m1 body:bb", "m1 delivery:1"})) << "same delivery id";
  EXPECT_TRUE(cache.reserve({"m2 body:aa"})) << "another mapping";
  now += std::chrono::hours(24);
  EXPECT_TRUE(cache.reserve(a)) << "after 24 h";
  // Bounded: the oldest go first.
  now += std::chrono::seconds(1);
  EXPECT_TRUE(cache.reserve({"x1"}));
  now += std::chrono::seconds(1);
  EXPECT_TRUE(cache.reserve({"x2"}));
  EXPECT_TRUE(cache.reserve({"m1 body:aa"})) << "pushed out by newer keys";
}

TEST(PushTriggersTest, MappingFilesSealSecretsAndReadDamageAsEmpty) {
  testing_support::TempDir tmp;
  testing_support::ScopedEnv key(lockwyn::kKeyEnvVar, "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=");
  MappingFile file(tmp / "webhook-mappings.json", "secret");
  EXPECT_EQ(file.read(), json::array()) << "missing";

  // An older file with a plain secret: accepted as it is, sealed at the next write.
  testing_support::write_file(file.path(), R"([{"id":"wm_old","repo":"a/b","secret":"plain-old-secret"}])");
  json old = file.read();
  EXPECT_EQ(open_mapping_secret(old[0]["secret"]), "plain-old-secret");
  file.update([](json& list) { list.push_back({{"id", "wm_new"}, {"secret", "fresh-secret"}, {"repo", "c/d"}}); });
  std::string raw = testing_support::read_file(file.path());
  EXPECT_EQ(raw.find("plain-old-secret"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("fresh-secret"), std::string::npos) << raw;
  EXPECT_EQ(testing_support::file_mode(file.path()), 0600);
  json list = file.read();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(lockwyn::is_secret_envelope(list[0]["secret"]));
  EXPECT_EQ(open_mapping_secret(list[1]["secret"]), "fresh-secret");

  // A secret sealed under another key opens as empty, never as an error.
  {
    testing_support::ScopedEnv other(lockwyn::kKeyEnvVar, "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=");
    EXPECT_EQ(open_mapping_secret(list[0]["secret"]), "");
  }
  EXPECT_EQ(open_mapping_secret(nullptr), "");

  testing_support::write_file(file.path(), "{\"not\":\"a list\"}");
  EXPECT_EQ(file.read(), json::array());
  testing_support::write_file(file.path(), "[{");
  EXPECT_EQ(file.read(), json::array());
}

TEST(PushTriggersTest, MappingDeployBodyTakesTheTargetFromTheConnection) {
  json connection = {{"host", "srv.example.test"}, {"port", "2222"}, {"username", "deploy"}};
  json mapping = {{"connection_id", " c1 "},      {"project_folder", "/home/u/app"},
                  {"domain", "app.example.test"}, {"web_root", "/var/www/app"},
                  {"project_id", "p1"},           {"zom_port", 8031}};
  json body = mapping_deploy_body(mapping, connection);
  EXPECT_EQ(body["host"], "srv.example.test");
  EXPECT_EQ(body["port"], 2222);
  EXPECT_EQ(body["username"], "deploy");
  EXPECT_EQ(body["connection_id"], "c1");
  EXPECT_EQ(body["remote_app_root"], "/opt/myapp") << "defaults where a key is absent";
  EXPECT_EQ(body["web_root"], "/var/www/app");
  EXPECT_EQ(body["zom_port"], 8031);
  EXPECT_EQ(body["run_migrations"], false);
  EXPECT_EQ(body["app_project_id"], "p1");
  EXPECT_FALSE(body.contains("password"));
}

}  // namespace
}  // namespace zom::deploy
