// Two backends in one process, each assembled from the compiled-in modules with its own folders,
// clock, database and instance settings, serve side by side: what one stores, the time it names
// things by, the mode it runs in, its project registry, what it knows of its knowledge node, where its
// knowledge stores lie and the secret it signs file addresses with are its own, and nothing the other does shows
// through.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

#include "app/backend.h"
#include "auth/instance_mode.h"
#include "db/adapter.h"
#include "db/sqlite_adapter.h"
#include "db/tables.h"
#include "features/notifications/channel_store.h"
#include "http/bulk_gate.h"
#include "services/events/event_stream.h"
#include "support/testing.h"

namespace zom {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::TempDir;

// One backend: its folders under `dir`, the clock it is handed, its own database and settings folder.
struct OneBackend {
  OneBackend(const fs::path& dir, const Clock& clock, const std::string& mode, const std::string& app_version = "") {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "deploy_data");
    fs::create_directories(dir / "settings");
    Environment env;
    env.settings_dir = (dir / "settings").string();
    env.storage_base = (dir / "storage").string();
    // A knowledge node address where nothing listens, one per backend.
    env.vek_base_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
    env.app_version = app_version;
    auth::InstanceMode(env).write(mode);
    json config = {{"database", {{"type", "sqlite"}, {"uri", "sqlite:///" + (dir / "main.db").string()}}}};
    // The secrets key is the key file in its own deploy-data folder, made on first use.
    b.services = std::make_unique<Services>(
        config,
        Host{.clock = &clock, .paths = Paths::under(dir), .keyring = lockwyn::Keyring::in_folder(dir / "deploy_data")},
        env);
    b.modules = modules::discover(modules::builtin_modules(), (dir / "root").string());
    add_module_routes(b);
    b.app.set_access_guard(b.services->auth.access_guard());
  }
  // As the program's teardown does: the jobs a request started (the follow-ups of a project sync)
  // end before the context they use goes.
  ~OneBackend() { EXPECT_TRUE(b.services->jobs.shutdown(std::chrono::seconds(30))) << "jobs still running"; }

  http::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
    http::Request r;
    r.method = method;
    r.path = path.substr(0, path.find('?'));
    if (auto q = path.find('?'); q != std::string::npos) r.query_string = path.substr(q + 1);
    r.client = "127.0.0.1";
    r.headers.emplace_back("Host", "127.0.0.1:8000");
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    return b.app.handle(r);
  }

  zom::Backend b;
};

json parsed(const http::Response& r) { return json::parse(r.body, nullptr, false); }

class TwoBackends : public ::testing::Test {
 protected:
  // A freshly booted machine for one (a few minutes on the monotonic clock) and wall clocks decades
  // apart, so that a name made from the wrong clock shows.
  TestClock a_clock{Clock::Wall::time_point(std::chrono::seconds(1'000'000'000)), std::chrono::minutes(3)};
  TestClock b_clock{Clock::Wall::time_point(std::chrono::seconds(1'900'000'000)), std::chrono::hours(400)};
  TempDir a_dir, b_dir;
  OneBackend a{a_dir.path(), a_clock, "local"};
  OneBackend b{b_dir.path(), b_clock, "local"};
};

TEST_F(TwoBackends, EachKeepsTheRecordsItStores) {
  const std::string channels = "/api/deploy/notifications/channels";
  for (auto [one, label] : {std::pair{&a, "ops-a"}, std::pair{&b, "ops-b"}}) {
    auto made = one->call("POST", channels,
                          {{"type", "webhook"}, {"label", label}, {"target_url", "https://hooks.example.net/x"}});
    ASSERT_EQ(made.status, 200) << made.body;
  }
  // Each lists its own channel only, from the file in its own deploy-data folder.
  for (auto [one, label] : {std::pair{&a, "ops-a"}, std::pair{&b, "ops-b"}}) {
    auto listed = one->call("GET", channels);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find(label), std::string::npos) << listed.body;
    EXPECT_EQ(listed.body.find(one == &a ? "ops-b" : "ops-a"), std::string::npos) << listed.body;
  }
  for (const TempDir* dir : {&a_dir, &b_dir})
    EXPECT_TRUE(fs::exists(dir->path() / "deploy_data" / notifications::kChannelsFileName)) << dir->path();

  // A change in one is not seen by the other: A's channel deleted, B's stays.
  json a_list = parsed(a.call("GET", channels));
  ASSERT_EQ(a_list["channels"].size(), 1u) << a_list;
  const std::string a_id = a_list["channels"][0].value("id", "");
  EXPECT_EQ(a.call("DELETE", channels + "/" + a_id).status, 200);
  EXPECT_EQ(a.call("GET", channels).body.find("ops-a"), std::string::npos);
  EXPECT_NE(b.call("GET", channels).body.find("ops-b"), std::string::npos);
}

// Each seals with its own key, kept in its own deploy-data folder: a channel's target sealed by one
// does not open in the other, which answers it without a preview rather than failing.
TEST_F(TwoBackends, EachSealsItsSecretsWithItsOwnKey) {
  const std::string channels = "/api/deploy/notifications/channels";
  for (auto* one : {&a, &b}) {
    auto made = one->call("POST", channels,
                          {{"type", "webhook"}, {"label", "ops"}, {"target_url", "https://hooks.example.net/abcd"}});
    ASSERT_EQ(made.status, 200) << made.body;
  }
  const fs::path a_key = a_dir.path() / "deploy_data" / "profiles" / "tessaryn-secrets.key";
  const fs::path b_key = b_dir.path() / "deploy_data" / "profiles" / "tessaryn-secrets.key";
  ASSERT_TRUE(fs::exists(a_key));
  ASSERT_TRUE(fs::exists(b_key));
  EXPECT_NE(testing_support::read_file(a_key), testing_support::read_file(b_key));

  // B's channel file in A's folder: A lists the channel but cannot open its target.
  const std::string file = notifications::kChannelsFileName;
  fs::copy_file(b_dir.path() / "deploy_data" / file, a_dir.path() / "deploy_data" / file,
                fs::copy_options::overwrite_existing);
  json listed = parsed(a.call("GET", channels));
  ASSERT_EQ(listed["channels"].size(), 1u) << listed;
  EXPECT_EQ(listed["channels"][0]["hasTargetUrl"], true) << listed;
  EXPECT_TRUE(listed["channels"][0]["targetUrlPreview"].is_null()) << listed;
  json own = parsed(b.call("GET", channels));
  ASSERT_EQ(own["channels"].size(), 1u) << own;
  EXPECT_EQ(own["channels"][0]["targetUrlPreview"], "hooks.example.net/...abcd") << own;
}

// Plugin upload sessions are named by the wall clock of the backend that makes them.
TEST_F(TwoBackends, EachNamesWhatItMakesByItsOwnClock) {
  for (auto [one, clock] : {std::pair{&a, &a_clock}, std::pair{&b, &b_clock}}) {
    fs::path file = (one == &a ? a_dir : b_dir).path() / "input.txt";
    testing_support::write_file(file, "x");
    http::Request r;
    r.method = "POST";
    r.path = "/api/plugins/upload-files";
    r.client = "127.0.0.1";
    r.headers.emplace_back("Host", "127.0.0.1:8000");
    r.file_lists["files"].push_back(http::UploadedFile{file, "input.txt", "text/plain", 1});
    auto up = one->b.app.handle(r);
    ASSERT_EQ(up.status, 200) << up.body;
    fs::path session = parsed(up).value("session_dir", "");
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count();
    EXPECT_TRUE(session.filename().string().ends_with("_" + std::to_string(ms))) << session;
    std::error_code ec;
    fs::remove_all(session, ec);
  }
}

// The project registry is each backend's own: the list one syncs is neither listed by the other nor
// written into its deploy-data folder.
TEST_F(TwoBackends, EachKeepsItsOwnProjectRegistry) {
  for (auto [one, id] : {std::pair{&a, "shop-a"}, std::pair{&b, "shop-b"}}) {
    auto synced = one->call("POST", "/api/mcp/projects", {{"projects", json::array({{{"id", id}, {"name", id}}})}});
    ASSERT_EQ(synced.status, 200) << synced.body;
  }
  for (auto [one, id] : {std::pair{&a, "shop-a"}, std::pair{&b, "shop-b"}}) {
    json listed = parsed(one->call("GET", "/api/mcp/projects"));
    ASSERT_EQ(listed["projects"].size(), 1u) << listed;
    EXPECT_EQ(listed["projects"][0]["id"], id) << listed;
  }
  for (auto [dir, id, other] : {std::tuple{&a_dir, "shop-a", "shop-b"}, std::tuple{&b_dir, "shop-b", "shop-a"}}) {
    std::string file = testing_support::read_file(dir->path() / "deploy_data" / "mcp_projects.json");
    EXPECT_NE(file.find(id), std::string::npos) << file;
    EXPECT_EQ(file.find(other), std::string::npos) << file;
  }
  // A second sync of one, based on its own revision, is not refused for a change the other made.
  json a_list = parsed(a.call("GET", "/api/mcp/projects"));
  auto again = a.call(
      "POST", "/api/mcp/projects",
      {{"projects", json::array({{{"id", "shop-a"}, {"name", "Shop A"}}})}, {"baseRevision", a_list["revision"]}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(parsed(b.call("GET", "/api/mcp/projects"))["projects"][0]["name"], "shop-b");
}

// What one backend learns of its knowledge node is its own: a failed request or a start of one
// leaves the other's node status as it was.
TEST_F(TwoBackends, EachKnowsItsOwnKnowledgeNode) {
  a.b.services->vek.mark_unreachable("VEK request failed (timeout)");
  json a_status = parsed(a.call("GET", "/api/vek/status"));
  json b_status = parsed(b.call("GET", "/api/vek/status"));
  EXPECT_EQ(a_status["state"], "offline") << a_status;
  EXPECT_EQ(a_status["detail"], "VEK request failed (timeout)") << a_status;
  EXPECT_EQ(b_status["state"], "offline") << b_status;
  EXPECT_EQ(b_status["detail"], "VEK is not reachable") << b_status;
  EXPECT_NE(a_status["baseUrl"], b_status["baseUrl"]);

  b.b.services->vek.mark_starting(std::chrono::seconds(120));
  EXPECT_EQ(parsed(b.call("GET", "/api/vek/status"))["state"], "starting");
  EXPECT_EQ(parsed(a.call("GET", "/api/vek/status"))["state"], "offline");
}

// The knowledge stores of each backend lie in its own folders: where its commands and chunks are kept,
// the pins it writes, and the attachments folder of its notes made at start.
TEST_F(TwoBackends, EachKeepsItsKnowledgeStoresInItsOwnFolders) {
  for (auto [one, dir] : {std::pair{&a, &a_dir}, std::pair{&b, &b_dir}}) {
    const fs::path root = dir->path();
    json commands = parsed(one->call("GET", "/api/commands/data-location"));
    EXPECT_EQ(commands["factory"]["path"], (root / "data" / "commands" / "factory").string()) << commands;
    EXPECT_EQ(commands["user"]["path"], (root / "library" / "commands").string()) << commands;
    json chunks = parsed(one->call("GET", "/api/chunks/data-location"));
    EXPECT_EQ(chunks["factory"]["path"], (root / "data" / "chunks" / "factory").string()) << chunks;
    EXPECT_EQ(chunks["user"]["path"], (root / "library" / "chunks").string()) << chunks;
  }
  // A pin list written by A is in A's data folder, and B reads its own (none).
  testing_support::write_file(a_dir.path() / "data" / "commands" / "pins.json", R"({"__local__": ["a1", "a2"]})");
  auto unpinned = a.call("DELETE", "/api/commands/pins/a1");
  ASSERT_EQ(unpinned.status, 200) << unpinned.body;
  EXPECT_EQ(parsed(unpinned)["pinned"], json::array({"a2"}));
  EXPECT_EQ(parsed(b.call("GET", "/api/commands/pins"))["pinned"], json::array());
  EXPECT_FALSE(fs::exists(b_dir.path() / "data" / "commands" / "pins.json"));

  // At start, each makes the notes' attachments folder in its own Library (one that exists).
  fs::create_directories(b_dir.path() / "library");
  for (OneBackend* one : {&a, &b})
    for (const auto& m : one->b.modules)
      if (m.module.name == "notes_api" && m.module.on_start) m.module.on_start(*one->b.services);
  EXPECT_TRUE(fs::is_directory(b_dir.path() / "library" / "attachments" / "notes"));
  EXPECT_FALSE(fs::exists(a_dir.path() / "library")) << "a Library that does not exist is not made";
}

// A private file's signed address opens in the backend that signed it only: each signs with the
// secret of its own sign-in authority.
TEST_F(TwoBackends, EachSignsFileAddressesWithItsOwnSecret) {
  const std::string path = "app_workspace/users/user_k/attachments/pdfs/a.pdf";
  for (const TempDir* dir : {&a_dir, &b_dir}) testing_support::write_file(dir->path() / "storage" / path, "%PDF-1.4");
  const std::string by_a = a.b.services->storage.signer().sign(path);
  const std::string by_b = b.b.services->storage.signer().sign(path);
  EXPECT_NE(by_a, by_b);
  EXPECT_EQ(a.call("GET", "/files/k/" + path + "?sig=" + by_a).status, 200);
  EXPECT_EQ(b.call("GET", "/files/k/" + path + "?sig=" + by_b).status, 200);
  for (auto [one, foreign] : {std::pair{&a, by_b}, std::pair{&b, by_a}}) {
    auto refused = one->call("GET", "/files/k/" + path + "?sig=" + foreign);
    EXPECT_EQ(refused.status, 403) << refused.body;
  }
}

// The instance mode is read from each backend's own settings: a self-hosted one beside a local one
// asks its callers to sign in, the local one does not.
TEST(TwoBackendsModes, EachRunsInItsOwnMode) {
  TestClock clock;
  TempDir local_dir, hosted_dir;
  OneBackend local(local_dir.path(), clock, "local");
  OneBackend hosted(hosted_dir.path(), clock, "self-host");
  for (int round = 0; round < 2; ++round) {  // asked in turn, neither answer sticks to the other
    EXPECT_EQ(local.call("GET", "/api/plugins/list").status, 200);
    EXPECT_EQ(hosted.call("GET", "/api/plugins/list").status, 401);
  }
}

// Each reports the version its own environment names and the mode of its own settings; one switching
// its mode leaves the other's as it is.
TEST(TwoBackendsModes, EachReportsItsOwnVersionAndKeepsItsModeWhenTheOtherSwitches) {
  TestClock clock;
  TempDir a_dir, b_dir;
  OneBackend a(a_dir.path(), clock, "local", "1.2.3");
  OneBackend b(b_dir.path(), clock, "local", "4.5.6");
  ASSERT_EQ(b.call("GET", "/api/plugins/list").status, 200);  // b's mode read and kept
  b.b.services->instance_mode.write("self-host");
  for (auto [one, version, source] : {std::tuple{&a, "1.2.3", "local"}, std::tuple{&b, "4.5.6", "server"}}) {
    auto answer = one->call("GET", "/api/system/version");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(parsed(answer)["version"], version) << answer.body;
    EXPECT_EQ(parsed(answer)["source"], source) << answer.body;
  }
  EXPECT_EQ(a.call("GET", "/api/plugins/list").status, 200);
  EXPECT_EQ(b.call("GET", "/api/plugins/list").status, 401);
}

// The places of event streams are each backend's own: one whose places are all taken, or that is
// shutting down, refuses new streams while the other still opens them.
TEST_F(TwoBackends, EachHasItsOwnEventStreamPlaces) {
  auto open = [](OneBackend& one) {
    const std::string token = one.b.services->auth_manager.get().create_access_token(
        json{{"sub", "alice"}, {"user_id", "aaaaaaaa-0000-0000-0000-000000000001"}, {"role", "standard"}});
    http::Request r;
    r.method = "GET";
    r.path = "/api/events/stream";
    r.query = {{"topics", "deploy"}};
    r.client = "127.0.0.1";
    r.headers.emplace_back("Host", "127.0.0.1:8000");
    r.headers.emplace_back("Authorization", "Bearer " + token);
    return one.b.app.handle(r);
  };
  a.b.services->event_streams.set_max_streams(1);
  auto held = events::StreamSlot::acquire(a.b.services->event_streams, "someone");
  ASSERT_TRUE(held);
  auto refused = open(a);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find("Too many open event streams"), std::string::npos) << refused.body;
  auto opened = open(b);
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_TRUE(opened.stream) << "b answers with a stream";
  EXPECT_EQ(b.b.services->event_streams.open(), 1u);
  opened = http::Response{};  // the answer never sent gives its place back
  EXPECT_EQ(b.b.services->event_streams.open(), 0u);

  held.reset();
  b.b.services->event_streams.stop();
  auto stopping = open(b);
  EXPECT_EQ(stopping.status, 503) << stopping.body;
  EXPECT_NE(stopping.body.find("Server is shutting down"), std::string::npos) << stopping.body;
  EXPECT_EQ(open(a).status, 200) << "a is not shutting down";
}

// The places of bulk work are each backend's own: with all of A's taken, A refuses an import as busy
// while B's (of an empty bundle) goes ahead.
TEST_F(TwoBackends, EachHasItsOwnBulkPlaces) {
  const std::string import = "/api/vek-data/import";
  http::BulkGate& gate = a.b.services->bulk_places;
  gate.resize(1, 0);
  auto place = gate.enter();
  ASSERT_TRUE(place);
  auto busy = a.call("POST", import, json::object());
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_NE(busy.body.find("busy with other imports and exports"), std::string::npos) << busy.body;
  auto served = b.call("POST", import, json::object());
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(b.b.services->bulk_places.running(), 0u);
  place.reset();
  EXPECT_EQ(a.call("POST", import, json::object()).status, 200) << "a's place is free again";
}

// The uptime of the administration summary counts on each backend's own monotonic clock, from when
// its routes were made.
TEST_F(TwoBackends, EachCountsItsUptimeOnItsOwnClock) {
  const std::string admin_id = "aaaaaaaa-0000-0000-0000-00000000000a";
  a_clock.advance(std::chrono::seconds(90));
  for (auto [one, dir, uptime] : {std::tuple{&a, &a_dir, 90.0}, std::tuple{&b, &b_dir, 0.0}}) {
    Services& s = *one->b.services;
    auto adapter = db::create_adapter("sqlite", "sqlite:///" + (dir->path() / "main.db").string());
    s.database.set(adapter);
    {
      auto session = adapter->get_session();
      db::insert_row(*session, db::Dialect::kSqlite, "users",
                     {{"id", admin_id},
                      {"username", "ops"},
                      {"hashed_password", "x"},
                      {"is_admin", true},
                      {"created_at", "2026-01-01 00:00:00.000000"},
                      {"updated_at", "2026-01-01 00:00:00.000000"}});
      session->commit();
    }
    const std::string token = s.auth_manager.get().create_access_token(
        json{{"sub", "ops"}, {"user_id", admin_id}, {"role", "admin"}, {"permissions", {"can_manage_users"}}});
    http::Request r;
    r.method = "GET";
    r.path = "/admin/metrics/summary";
    r.client = "127.0.0.1";
    r.headers.emplace_back("Host", "127.0.0.1:8000");
    r.headers.emplace_back("Authorization", "Bearer " + token);
    auto answer = one->b.app.handle(r);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_DOUBLE_EQ(parsed(answer).value("uptime_seconds", -1.0), uptime) << answer.body;
  }
}

// Shutting one down shortens the statements of its own databases (the main one and every user's),
// never the other's: an endless statement there still has its full time.
TEST_F(TwoBackends, OneShuttingDownLeavesTheOthersStatementsTheirTime) {
  for (OneBackend* one : {&a, &b}) ASSERT_NO_THROW(one->b.services->storage.user_databases());
  a.b.services->database.statement_limit()->shorten();
  auto users_limit = [](OneBackend& one) -> db::StatementLimit* {
    auto adapter = std::dynamic_pointer_cast<db::SqliteAdapter>(
        one.b.services->storage.user_databases().get_user_database("user-1"));
    return adapter ? &adapter->statement_limit() : nullptr;
  };
  EXPECT_EQ(users_limit(a), a.b.services->database.statement_limit().get());
  EXPECT_EQ(users_limit(a)->now(), std::chrono::milliseconds(1000));
  EXPECT_EQ(b.b.services->database.statement_limit()->now(), db::kSqliteStatementLimit);
  EXPECT_EQ(users_limit(b)->now(), db::kSqliteStatementLimit);
}

}  // namespace
}  // namespace zom
