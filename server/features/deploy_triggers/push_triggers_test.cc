// The push-trigger rules: repositories and branches, the webhook's signature and token checks (signed
// here with OpenSSL itself), the replay cache on a clock of its own, and the sealed mapping files.
#include "features/deploy_triggers/push_triggers.h"

#include <gtest/gtest.h>

#include <lockwyn/lockwyn.h>

#include <tuple>

#include "base/encoding.h"
#include "base/environment_testing.h"
#include "features/deploy_triggers/webhook_signing_testing.h"
#include "http/http_error.h"
#include "services/deploy/target_lock.h"
#include "services/events/event_bus.h"
#include "services/jobs/deploy_progress.h"
#include "services/projects/registry.h"
#include "services/remote/connections.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;

// The key the tests seal and open with (handed in, never in the process environment).
constexpr const char* kSecretsKey = "q0Djl1w3Ny6ytBgoL8eMepB5g5lL4dZj3U1bAQp6hFq=";

using webhook_testing::github_signature;

// Table-driven: the repository rows cover case, spaces, both address forms, and the ".git" and
// slash endings. The last row names a host that is not in the list, so its address is only trimmed
// and lower-cased.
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

  // A JSON null stands for a push without a usable ref.
  EXPECT_EQ(extract_branch(nullptr), "main");
  EXPECT_EQ(extract_branch(""), "main");
  EXPECT_EQ(extract_branch("refs/heads/feature/login"), "feature/login");
  EXPECT_EQ(extract_branch("refs/tags/v1.0"), "refs/tags/v1.0");

  // A tag push keeps its full ref, so only "*" takes it.
  struct Filter {
    // A null here means that the mapping gets no "branch" member at all; the loop below leaves it
    // out.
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
    // The "v1.0" row shows that a filter is not matched against the short name of a tag: the
    // pushed text is still "refs/tags/v1.0".
    EXPECT_EQ(branch_filter_matches(m, f.pushed), f.match) << m.dump() << " " << f.pushed;
  }

  EXPECT_EQ(split_owner_repo("acme/shop.web"), std::make_pair(std::string("acme"), std::string("shop.web")));
  // Each entry fails for its own reason: no slash, an empty name, ".." as owner, ".." as name, a
  // space, a second slash, and a percent sign.
  for (const char* bad : {"acme", "acme/", "../shop", "acme/..", "acme/a b", "acme/shop/x", "a%2F/b"})
    EXPECT_FALSE(split_owner_repo(bad)) << bad;
}

TEST(PushTriggersTest, SignaturesAndTokens) {
  const std::string body = "{\"ref\":\"refs/heads/main\"}";
  const std::string secret = "s3cret-Of-43-chars";
  // The signature comes from the test helper and not from the code under test, so an error in the
  // digest or its hex form cannot cancel itself out.
  std::string good = github_signature(secret, body);
  EXPECT_TRUE(github_signature_ok(body, good, secret));
  EXPECT_FALSE(github_signature_ok(body + " ", good, secret)) << "over the raw bytes";
  // Dropping the first 7 characters removes "sha256=" and leaves a correct digest, so only the
  // missing prefix can cause the refusal.
  EXPECT_FALSE(github_signature_ok(body, good.substr(7), secret)) << "the sha256= prefix is required";
  EXPECT_FALSE(github_signature_ok(body, std::nullopt, secret));
  // The signature is properly made with the empty key and would match, so this holds only because
  // of the explicit check for an empty secret.
  EXPECT_FALSE(github_signature_ok(body, github_signature("", body), "")) << "an empty secret never passes";

  EXPECT_TRUE(gitlab_token_ok(secret, secret));
  EXPECT_FALSE(gitlab_token_ok(secret + "x", secret));
  EXPECT_FALSE(gitlab_token_ok(std::nullopt, secret));
  // Two empty strings compare equal, so here too the explicit check has to refuse.
  EXPECT_FALSE(gitlab_token_ok(std::string(""), ""));
}

// Takes one cache of capacity 3 through its whole life. The steps build on each other: each call
// leaves keys behind that the later expectations count on, so a step added or moved changes the
// evictions at the end.
TEST(PushTriggersTest, DeliveryCacheKeepsOnlyStartedDeliveriesForADay) {
  TestClock clock(std::chrono::system_clock::time_point{} + std::chrono::hours(1000), std::chrono::minutes(3));
  DeliveryCache cache(3, clock);
  std::vector<std::string> a = {"m1 body:aa", "m1 delivery:1"};
  // A delivery brings two keys, one for the body and one for its id, each prefixed with the
  // mapping. Either one alone is enough to recognise it again.
  ASSERT_TRUE(cache.reserve(a));
  EXPECT_FALSE(cache.reserve(a)) << "reserved: a concurrent twin is a duplicate";
  cache.release(a);
  EXPECT_TRUE(cache.reserve(a)) << "released when no job started";
  cache.confirm(a);
  // One known key refuses the set, and "m1 delivery:2" is not stored. The same goes for "m1
  // body:bb" in the next check, so the cache still holds two keys.
  EXPECT_FALSE(cache.reserve({"m1 body:aa", "m1 delivery:2"})) << "same body, new delivery id";
  EXPECT_FALSE(cache.reserve({"m1 body:bb", "m1 delivery:1"})) << "same delivery id";
  // The third key just fits: 2 + 1 is not above the capacity of 3, so nothing is evicted.
  EXPECT_TRUE(cache.reserve({"m2 body:aa"})) << "another mapping";
  // Exactly the lifetime, with no second added: this pins the boundary, at which a key already
  // counts as expired.
  clock.advance(std::chrono::hours(24));
  EXPECT_TRUE(cache.reserve(a)) << "after 24 h";
  // Bounded: the oldest go first.
  clock.advance(std::chrono::seconds(1));
  // All earlier keys expired, so the two of the last reservation and this one fill the cache.
  EXPECT_TRUE(cache.reserve({"x1"}));
  clock.advance(std::chrono::seconds(1));
  // The fourth key forces an eviction. Both "m1" keys have the same time, and the first in key
  // order, "m1 body:aa", goes.
  EXPECT_TRUE(cache.reserve({"x2"}));
  // Accepted because its key was evicted, although its twin "m1 delivery:1" was still held; that
  // one is now the oldest and makes room in turn.
  EXPECT_TRUE(cache.reserve({"m1 body:aa"})) << "pushed out by newer keys";
}

// A captured delivery replayed after a restart is still a duplicate: the confirmed keys live in the
// file; reserved-only keys and keys past the day do not come back.
TEST(PushTriggersTest, DeliveryCacheFileOutlivesARestart) {
  testing_support::TempDir tmp;
  const auto file = tmp / "webhook-deliveries.json";
  // One clock serves all the caches below, so that the time between "restarts" is exactly what the
  // test advances.
  TestClock clock;
  {
    // The inner block ends this cache before the next is built, so the file is all that passes
    // from one to the other.
    DeliveryCache first(64, clock, file);
    ASSERT_TRUE(first.reserve({"m1\nbody:aa", "m1\ndelivery:1"}));
    first.confirm({"m1\nbody:aa", "m1\ndelivery:1"});
    // Reserved after the only confirm(), and no save follows, so the file knows nothing of this
    // key.
    ASSERT_TRUE(first.reserve({"m1\nbody:pending"}));
  }
  EXPECT_EQ(testing_support::file_mode(file), 0600);
  {
    DeliveryCache restarted(64, clock, file);
    EXPECT_FALSE(restarted.reserve({"m1\nbody:aa"})) << "same body after the restart";
    // The body key is new; the known delivery id refuses the pair on its own.
    EXPECT_FALSE(restarted.reserve({"m1\nbody:zz", "m1\ndelivery:1"})) << "same delivery id after the restart";
    EXPECT_TRUE(restarted.reserve({"m1\nbody:pending"})) << "never confirmed: not kept";
  }
  // The file holds whole seconds, rounded down, so a reloaded time is never later than the real
  // one and 24 h are enough to expire it.
  clock.advance(std::chrono::hours(24));
  // The constructor still loads the old keys; they expire inside the reserve() call that follows.
  DeliveryCache next_day(64, clock, file);
  EXPECT_TRUE(next_day.reserve({"m1\nbody:aa"})) << "past the day";
  // Text that does not parse must leave an empty, working cache, not make the constructor throw.
  testing_support::write_file(file, "{not json");
  DeliveryCache damaged(64, clock, file);
  EXPECT_TRUE(damaged.reserve({"m1\nbody:aa"}));
}

// Follows one file from missing, through an unsealed secret and a sealing write, to two kinds of
// damage.
TEST(PushTriggersTest, MappingFilesSealSecretsAndReadDamageAsEmpty) {
  testing_support::TempDir tmp;
  const lockwyn::Keyring keys = lockwyn::Keyring::with_key(kSecretsKey);
  MappingFile file(tmp / "webhook-mappings.json", "secret", keys);
  EXPECT_EQ(file.read(), json::array()) << "missing";

  // An older file with a plain secret: accepted as it is, sealed at the next write.
  testing_support::write_file(file.path(), R"([{"id":"wm_old","repo":"a/b","secret":"plain-old-secret"}])");
  json old = file.read();
  EXPECT_EQ(open_mapping_secret(keys, old[0]["secret"]), "plain-old-secret");
  // The change only appends, yet the old entry must be sealed as well: update() seals the whole
  // list, not just what changed.
  file.update([](json& list) { list.push_back({{"id", "wm_new"}, {"secret", "fresh-secret"}, {"repo", "c/d"}}); });
  // Looks at the raw text, since read() would not show whether a plain secret was left elsewhere
  // in the file.
  std::string raw = testing_support::read_file(file.path());
  EXPECT_EQ(raw.find("plain-old-secret"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("fresh-secret"), std::string::npos) << raw;
  EXPECT_EQ(testing_support::file_mode(file.path()), 0600);
  json list = file.read();
  // The order is kept: index 0 is the older entry, index 1 the appended one.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(lockwyn::is_secret_envelope(list[0]["secret"]));
  EXPECT_EQ(open_mapping_secret(keys, list[1]["secret"]), "fresh-secret");

  // A secret sealed under another key opens as empty, never as an error.
  const lockwyn::Keyring other = lockwyn::Keyring::with_key("Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=");
  // The value is a proper envelope, so it is the wrong key that makes opening fail, and the
  // exception must not reach the caller.
  EXPECT_EQ(open_mapping_secret(other, list[0]["secret"]), "");
  EXPECT_EQ(open_mapping_secret(keys, nullptr), "");

  // Valid JSON of the wrong type, then JSON that breaks off: read() tests for these separately and
  // gives an empty list for both.
  testing_support::write_file(file.path(), "{\"not\":\"a list\"}");
  EXPECT_EQ(file.read(), json::array());
  testing_support::write_file(file.path(), "[{");
  EXPECT_EQ(file.read(), json::array());
}

TEST(PushTriggersTest, MappingDeployBodyTakesTheTargetFromTheConnection) {
  // The port is stored as a string on purpose; the body must carry the number 2222. The spaces
  // around the mapping's connection id must be trimmed too.
  json connection = {{"host", "srv.example.test"}, {"port", "2222"}, {"username", "deploy"}};
  json mapping = {{"connection_id", " c1 "},      {"project_folder", "/home/u/app"},
                  {"domain", "app.example.test"}, {"web_root", "/var/www/app"},
                  {"project_id", "p1"},           {"zom_port", 8031}};
  // The folder holds no connections. The record is handed in directly, and the store only turns it
  // into credentials.
  testing_support::TempDir tmp;
  json body = mapping_deploy_body(
      remote::SavedConnections(tmp / "deploy_data", lockwyn::Keyring::with_key(kSecretsKey)), mapping, connection);
  EXPECT_EQ(body["host"], "srv.example.test");
  EXPECT_EQ(body["port"], 2222);
  EXPECT_EQ(body["username"], "deploy");
  EXPECT_EQ(body["connection_id"], "c1");
  EXPECT_EQ(body["remote_app_root"], "/opt/myapp") << "defaults where a key is absent";
  EXPECT_EQ(body["web_root"], "/var/www/app");
  // The mapping's own port, in place of the default 8020.
  EXPECT_EQ(body["zom_port"], 8031);
  EXPECT_EQ(body["run_migrations"], false);
  EXPECT_EQ(body["app_project_id"], "p1");
  // The body carries no password; it refers to the connection by its id.
  EXPECT_FALSE(body.contains("password"));
}

// The request of a mapping linked to a project: the project's placement over the mapping's copies
// where the project sets it, the mapping's values where it does not.
TEST(PushTriggersTest, MappingRequestTakesThePlacementOfItsProject) {
  json connection = {{"host", "srv.example.test"}, {"port", 22}, {"username", "deploy"}};
  // The mapping has a value for each placement member, so a result from the project shows that it
  // replaced one and did not just fill a gap.
  json mapping = {{"connection_id", "c1"},
                  {"project_folder", "/home/u/app"},
                  {"domain", "app.example.test"},
                  {"remote_app_root", "/opt/myapp"},
                  {"web_root", "/var/www/myapp"},
                  {"service_name", "zom-myapp"},
                  {"namespace", "MyApp"},
                  {"route_prefix", "/workspace"},
                  {"project_id", "p1"}};
  testing_support::TempDir tmp;
  const remote::SavedConnections connections(tmp / "deploy_data", lockwyn::Keyring::with_key(kSecretsKey));
  // "webRoot" is an empty string, which counts as not set, so the mapping's web root has to
  // survive. The other four members are set and must win.
  ProjectSettings project = project_settings_of(lockwyn::Keyring::with_key(kSecretsKey),
                                                json{{"id", "p1"},
                                                     {"deployConfig",
                                                      {{"remoteAppRoot", "/srv/shop"},
                                                       {"webRoot", ""},
                                                       {"serviceName", "zom-shop"},
                                                       {"namespace", "shop_ns"},
                                                       {"routePrefix", "/shop-api"}}}},
                                                std::nullopt, "/nonexistent-home");
  DeployRequest r = parse_deploy_request(mapping_deploy_body(connections, mapping, connection, project.target));
  EXPECT_EQ(r.remote_app_root, "/srv/shop");
  EXPECT_EQ(r.web_root, "/var/www/myapp") << "unset in the project";
  EXPECT_EQ(r.service_name, "zom-shop");
  EXPECT_EQ(r.namespace_, "shop_ns");
  EXPECT_EQ(r.route_prefix, "/shop-api");
  EXPECT_EQ(r.app_project_id, "p1");
  EXPECT_EQ(r.host, "srv.example.test");

  // The same mapping without a project keeps its own values, which shows that the differences
  // above come from the project alone.
  DeployRequest alone = parse_deploy_request(mapping_deploy_body(connections, mapping, connection));
  EXPECT_EQ(std::tie(alone.remote_app_root, alone.namespace_, alone.route_prefix),
            std::make_tuple(std::string("/opt/myapp"), std::string("MyApp"), std::string("/workspace")));
}

// A mapping linked to a project deploys where the project's deployConfig places the app, over the
// mapping's own copies (the create form fills them with its defaults); a stored value the deploy
// request refuses is its validation error and starts nothing.
class MappingProjectTest : public ::testing::Test {
 protected:
  // Saves the connection that mapping() names, under the local tenant. Without it a start would
  // end at "Connection not found" before it looked at the project.
  void SetUp() override {
    services_.connections.save_from_api(
        json{{"conn_m", {{"name", "m"}, {"host", "203.0.113.9"}, {"username", "deploy"}, {"password", "pw-m-1"}}}},
        tenant::Tenant::local());
  }
  // Replaces the whole project list on each call, so nothing of an earlier deployConfig carries
  // over. The id must match the mapping's "project_id".
  void save_project(const json& deploy_config) {
    testing_support::write_file(
        services_.projects.file(),
        json::array({json{{"id", "p7"}, {"slug", "shop"}, {"deployConfig", deploy_config}}}).dump(2));
  }
  // Each placement member holds the mapping's own valid value, so in the tests below a refused
  // value can come only from the project.
  json mapping() const {
    return {{"id", "wm_1"},
            {"repo", "acme/shop"},
            {"connection_id", "conn_m"},
            {"project_folder", (tmp_ / "app").string()},
            {"domain", "shop.example.test"},
            {"remote_app_root", "/opt/myapp"},
            {"web_root", "/var/www/myapp"},
            {"service_name", "zom-myapp"},
            {"route_prefix", "/workspace"},
            {"namespace", "MyApp"},
            {"project_id", "p7"}};
  }

  // Must be declared before services_, whose initialiser uses the folder both directly and through
  // settings(). Members are destroyed in reverse order, so the folder also outlives the services.
  testing_support::TempDir tmp_;
  Services services_{json::object(), Host{.paths = Paths::under(tmp_.path())}.with_key(kSecretsKey), settings()};

 private:
  // A local backend laid out in the temporary folder, its instance settings there too, which may work
  // on projects inside it.
  Environment settings() const {
    Environment env = env_testing::settings_under(tmp_.path());
    env.settings_dir = tmp_.path().string();
    // The mapping's project folder lies below this root.
    env.allowed_project_roots = tmp_.path().string();
    return env;
  }
};

// Uses the target lock as a probe: a start that runs into a lock on the project's root proves
// which root was chosen, without running a deploy.
TEST_F(MappingProjectTest, TheProjectsPlacementWinsAndABadStoredValueStartsNothing) {
  save_project({{"remoteAppRoot", "/srv/shop"}, {"namespace", "shop_ns"}});
  // The project's root is taken: a deploy holding it makes this start busy.
  jobs::Table& table = services_.jobs.table(jobs::kDeployProgress);
  // The key is made of the connection's host and the project's root. Had the mapping's
  // "/opt/myapp" been used, the start would have had another key and not been busy.
  std::string key = deploy_target_key("203.0.113.9", "/srv/shop");
  ASSERT_TRUE(
      services_.deploy_targets.acquire(table, key, "holder", {{"status", "in_progress"}}, tenant::Tenant::local()));
  MappingSpawn m = spawn_deploy_from_mapping(services_, mapping(), "webhook", {});
  EXPECT_FALSE(m.job_id);
  // The flag is derived from the beginning of the error text, so a change to that wording must be
  // made in spawn_deploy_from_mapping as well.
  EXPECT_TRUE(m.busy);
  EXPECT_EQ(m.error,
            "A deployment is already in progress for /srv/shop on 203.0.113.9. Wait for it to finish before "
            "starting another.");
  // Ends the holder's job and frees the target. The record itself stays in the table and is the
  // one counted at the end.
  table.set("holder", "status", "completed");
  services_.deploy_targets.release(key, "holder");

  // Each row has one bad value: a relative root, the bare "/" as web root, a space in the service
  // name, a line break in the namespace. The config uses the project's spelling, the expected
  // field the request's.
  for (const auto& [config, field] : std::vector<std::pair<json, std::string>>{
           {{{"remoteAppRoot", "srv/shop"}}, "remote_app_root"},
           {{{"webRoot", "/"}}, "web_root"},
           {{{"serviceName", "shop svc"}}, "service_name"},
           {{{"namespace", "shop\nns"}}, "namespace"},
       }) {
    save_project(config);
    try {
      spawn_deploy_from_mapping(services_, mapping(), "webhook", {});
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << config << ": started";
    } catch (const http::ValidationError& e) {
      EXPECT_TRUE(e.field_errors().contains(field)) << config << ": " << e.field_errors();
    }
  }
  // Counts over all four refused starts: one that added a job record before its validation would
  // raise the number.
  EXPECT_EQ(table.size(), 1u) << "no job beside the holder's record";
}

}  // namespace
}  // namespace zom::deploy
