// The push-trigger routes against the built backend: webhooks signed with OpenSSL HMAC, the replay
// cache, the body cap, mappings that can never accept, secrets kept out of every file, and in
// self-host mode two organisations that cannot see or use each other's mappings and connections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "features/deploy_triggers/webhook_signing_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing_support::Backend;
using testing_support::BackendOptions;

// Handed to the backends through their environment. The restart test starts two on the same
// options, and the second can verify a push only if it can open the secrets the first one sealed.
constexpr const char* kSecretsKey = "q0Djl1w3Ny6ytBgoL8eMepB5g5lL4dZj3U1bAQp6hFq=";
// Distinctive enough that a hit in files_holding means the password itself was written.
constexpr const char* kSshPassword = "ssh-Pass-9876-xyz";

// What the backend answered (status 0: no answer).
using Reply = testing_support::JsonAnswer;

// A raw body takes precedence over the JSON one, because signed requests must be sent byte for
// byte as they were signed. A null body becomes an empty payload, and a method other than POST or
// DELETE is sent as GET.
Reply call(const Backend& b, const std::string& method, const std::string& path, const json& body = nullptr,
           const std::string& token = "", httplib::Headers headers = {}, const std::string* raw_body = nullptr) {
  auto c = b.client();
  c->set_read_timeout(30, 0);
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  std::string payload = raw_body ? *raw_body : body.is_null() ? "" : body.dump();
  httplib::Result r = method == "POST"     ? c->Post(path, headers, payload, "application/json")
                      : method == "DELETE" ? c->Delete(path, headers)
                                           : c->Get(path, headers);
  return testing_support::JsonCaller::answer_of(r);
}

constexpr auto sign = webhook_testing::github_signature;

// The signature arrives as finished text, so a test can pass a missing one, a wrong one or one
// made for other bytes.
Reply push(const Backend& b, const std::string& body, const std::string& signature, const std::string& delivery,
           const std::string& event = "push") {
  return call(b, "POST", "/api/deploy/webhook", nullptr, "",
              {{"X-GitHub-Event", event}, {"X-Hub-Signature-256", signature}, {"X-GitHub-Delivery", delivery}}, &body);
}

// Each unit of pad adds exactly one byte to the result, since 'x' needs no JSON escape; the body
// cap check below relies on this.
std::string push_body(const std::string& full_name, const std::string& ref, std::size_t pad = 0) {
  json j = {{"ref", ref}, {"repository", {{"full_name", full_name}}}, {"pad", std::string(pad, 'x')}};
  return j.dump();
}

// The address has a scheme, mixed case, ".git" and a trailing slash, so a match with "acme/shop"
// also tests normalisation. Branch and the other optional fields are left out to exercise the
// defaults.
json mapping_body(const std::string& folder, const std::string& conn = "c1") {
  return {{"repo", "https://github.com/Acme/Shop.git/"},
          {"connection_id", conn},
          {"project_folder", folder},
          {"domain", "shop.example.test"},
          {"remote_app_root", "/opt/hook"},
          {"web_root", "/var/www/hook"}};
}

// Every file under the folder that holds `text`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> out;
  // Folders that cannot be opened are skipped instead of throwing, and so are files above 50 MiB,
  // so an empty result speaks for the files that were read.
  for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file() || e.file_size() > 50 * 1024 * 1024) continue;
    if (testing_support::read_file(e.path()).find(text) != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// One backend carries the whole sequence and the order matters: refused pushes come before the
// accepted one, the duplicates after it, and the file scan once a job has run and left its data
// behind.
TEST(WebhookRoutesTest, SignedPushesStartOneJobAndNothingElseGetsIn) {
  testing_support::TempDir project;
  BackendOptions o;
  o.env["TESSARYN_SECRETS_KEY"] = kSecretsKey;
  o.env["VEK_BASE_URL"] = "http://127.0.0.1:1";
  Backend b(o);
  ASSERT_EQ(
      call(
          b, "POST", "/api/deploy/connections",
          {{"c1",
            {{"name", "box"}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "nobody"}, {"password", kSshPassword}}}})
          .status,
      200);

  // Creation checks: the connection (400), the deploy values (422).
  Reply unknown = call(b, "POST", "/api/deploy/webhook-mappings", mapping_body(project.path().string(), "nope"));
  // Status and "error" member are both checked, because the create handler turns this one refusal
  // into a plain error answer.
  EXPECT_EQ(unknown.status, 400) << unknown.raw;
  EXPECT_EQ(unknown.body["error"], "Connection not found: nope");
  json bad_root = mapping_body(project.path().string());
  bad_root["web_root"] = "/";
  EXPECT_EQ(call(b, "POST", "/api/deploy/webhook-mappings", bad_root).status, 422);

  Reply created = call(b, "POST", "/api/deploy/webhook-mappings", mapping_body(project.path().string()));
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body["message"], "Webhook mapping created. Use the secret when configuring GitHub/GitLab webhook.");
  std::string secret = created.body["mapping"]["secret"];
  std::string id = created.body["mapping"]["id"];
  // 32 random bytes in unpadded base64url take 43 characters (256 bits at 6 per character, rounded
  // up); the id is "wm_" plus 12 hex digits, 15 in all.
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(id.rfind("wm_", 0), 0u);
  EXPECT_EQ(created.body["mapping"]["branch"], "main");
  Reply listed = call(b, "GET", "/api/deploy/webhook-mappings");
  ASSERT_EQ(listed.body["mappings"].size(), 1u);
  // The same secret that the create answer showed in full is hidden from now on.
  EXPECT_EQ(listed.body["mappings"][0]["secret"], "***");
  fs::path file = b.dir() / "deploy_data" / "webhook-mappings.json";
  // Readable and writable by the owner alone, since the file holds the mapping secrets.
  EXPECT_EQ(testing_support::file_mode(file), 0600);

  // Answers before any signature: not a push, no provider, empty, not JSON; then no mapping.
  const std::string body = push_body("acme/SHOP", "refs/heads/main");
  EXPECT_EQ(push(b, body, "", "d0", "ping").body, json({{"status", "ok"}, {"message", "Ignored (not a push event)"}}));
  std::string empty;
  EXPECT_EQ(call(b, "POST", "/api/deploy/webhook", nullptr, "", {}, &body).body["error"], "Unknown webhook provider");
  EXPECT_EQ(push(b, empty, "", "d0").body["error"], "Empty payload");
  EXPECT_EQ(push(b, "{nope", "", "d0").body["error"], "Invalid JSON");
  // The signature belongs to another body, yet the answer is 404 and not 403: repository and
  // branch are matched before any secret is tried.
  Reply other_branch = push(b, push_body("acme/shop", "refs/heads/dev"), sign(secret, body), "d0");
  EXPECT_EQ(other_branch.status, 404);
  EXPECT_EQ(other_branch.body["error"], "No webhook mapping for this repository");
  Reply tag = push(b, push_body("acme/shop", "refs/tags/main"), "", "d0");
  EXPECT_EQ(tag.status, 404) << "a tag keeps its full ref";
  // A ref nested 100,000 deep (200 KB, under the route's cap) is refused as a body before anything
  // reads it, GitHub or GitLab, and the backend lives on.
  const std::string deep = "{\"ref\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Reply deep_github = push(b, deep, "", "d0");
  EXPECT_EQ(deep_github.status, 422) << deep_github.raw;
  // The token is a dummy; parsing fails before the provider headers are read, so both providers
  // get the same 422.
  Reply deep_gitlab = call(b, "POST", "/api/deploy/webhook", nullptr, "",
                           {{"X-Gitlab-Event", "Push Hook"}, {"X-Gitlab-Token", "t"}}, &deep);
  EXPECT_EQ(deep_gitlab.status, 422) << deep_gitlab.raw;
  // Shows that the process survived the nested bodies rather than just closing the connection.
  EXPECT_EQ(call(b, "GET", "/health").status, 200);

  // Wrong or missing signatures start nothing.
  for (const std::string& sig : {std::string(""), sign("wrong", body), sign(secret, body + " ")}) {
    // The cases are no signature, the wrong secret, and the right secret over a body one space
    // longer. All use delivery id d1, which the accepted push below uses again, so a refused
    // signature must not use up an id.
    Reply r = push(b, body, sig, "d1");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body["error"], "Invalid signature");
  }

  Reply accepted = push(b, body, sign(secret, body), "d1");
  ASSERT_EQ(accepted.status, 200) << accepted.raw;
  EXPECT_EQ(accepted.body["status"], "accepted");
  EXPECT_EQ(accepted.body["message"], "Deploy triggered by webhook");
  std::string job = accepted.body["job_id"];
  for (const std::string& delivery : {std::string("d1"), std::string("d2")}) {
    // d1 repeats both the id and the bytes. d2 is a new id with the same bytes, so it can be
    // recognised by the body hash alone.
    Reply again = push(b, body, sign(secret, body), delivery);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, json({{"status", "ok"}, {"message", "Ignored (duplicate delivery)"}})) << delivery;
  }

  // The body cap: one byte over 1 MiB is refused unread; exactly 1 MiB is read.
  std::string at_cap = push_body("acme/shop", "refs/heads/main");
  // The unpadded body is 73 bytes, so the pad is 1,048,576 - 73 = 1,048,503 characters and the
  // result lands exactly on the cap.
  at_cap = push_body("acme/shop", "refs/heads/main", 1024 * 1024 - at_cap.size());
  ASSERT_EQ(at_cap.size(), 1024u * 1024u);
  std::string over = at_cap;
  // Inserted just before the closing brace, so the body remains valid JSON and is signed
  // correctly; its size is the one thing left to refuse.
  over.insert(over.size() - 1, " ");
  EXPECT_EQ(push(b, over, sign(secret, over), "d3").status, 413);
  Reply full = push(b, at_cap, sign(secret, at_cap), "d4");
  // The first job may still occupy the same target, which gives 409. Either status shows that the
  // body was accepted, verified and passed on to the spawn.
  EXPECT_TRUE(full.status == 200 || full.status == 409) << full.raw;

  // The job runs its course (nothing answers on port 1); its record holds no secret.
  json record;
  // Polls up to 100 times with 100 ms between, roughly ten seconds plus the requests. If the job
  // never settles, the loop runs out and the status check below fails with the record printed.
  for (int i = 0; i < 100; ++i) {
    record = call(b, "GET", "/api/deploy/progress/" + job).body;
    if (record.value("status", "") == "completed" || record.value("status", "") == "error") break;
    std::this_thread::sleep_for(100ms);
  }
  // An error is the expected end here, since the connection points at a port where nothing
  // listens.
  EXPECT_EQ(record["status"], "error") << record.dump(2);
  // The label shows the normalised name: the push said "acme/SHOP", the record says "acme/shop".
  EXPECT_NE(record.dump().find("Webhook: acme/shop @ main"), std::string::npos) << record.dump(2);

  // Mappings whose secret is empty, or sealed under another key, never accept.
  json stored = json::parse(testing_support::read_file(file));
  // Copies of a working mapping, so the secret is the only part that can cause a refusal. Their
  // own repository names leave each push with a single candidate.
  json empty_secret = stored[0];
  empty_secret["id"] = "wm_emptyemptye";
  empty_secret["repo"] = "acme/empty";
  empty_secret["secret"] = "";
  json foreign = stored[0];
  foreign["id"] = "wm_foreignfore";
  foreign["repo"] = "acme/foreign";
  foreign["secret"] = {{"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", "gAAAAABnot-a-token"}};
  stored.push_back(empty_secret);
  stored.push_back(foreign);
  // Written while the backend is running; the webhook reads the mappings for each push, so no
  // restart is needed.
  testing_support::write_file(file, stored.dump(2));
  for (const char* repo : {"acme/empty", "acme/foreign"}) {
    std::string b2 = push_body(repo, "refs/heads/main");
    // 403 and not 404 shows that the mapping was found and its secret check refused the push.
    EXPECT_EQ(push(b, b2, sign("", b2), std::string("e-") + repo).status, 403) << repo;
  }

  // GitLab: the token header.
  std::string gl = json({{"ref", "refs/heads/main"}, {"project", {{"path_with_namespace", "Acme/Shop"}}}}).dump();
  Reply wrong_token = call(b, "POST", "/api/deploy/webhook", nullptr, "",
                           {{"X-Gitlab-Event", "Push Hook"}, {"X-Gitlab-Token", "nope"}}, &gl);
  EXPECT_EQ(wrong_token.status, 403);
  EXPECT_EQ(wrong_token.body["error"], "Invalid token");

  // Secrets stay out of every file the backend wrote (log, state files, job data).
  EXPECT_EQ(files_holding(b.dir(), secret), std::vector<std::string>{});
  EXPECT_EQ(files_holding(b.dir(), kSshPassword), std::vector<std::string>{});
  EXPECT_EQ(b.log().find(secret), std::string::npos);

  EXPECT_EQ(call(b, "DELETE", "/api/deploy/webhook-mappings/" + id).body["message"], "Webhook mapping deleted");
  // A second delete of the same id proves that the first one really removed the entry.
  Reply gone = call(b, "DELETE", "/api/deploy/webhook-mappings/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["error"], "Mapping not found");
}

// Both accounts talk to one self-host backend. The first owns the connection and the mapping, and
// the second tries to list, delete and borrow them.
TEST(WebhookRoutesTest, SelfHostOrganisationsKeepTheirMappingsAndConnections) {
  testing_support::TempDir projects;
  // The folder named in the mapping lies under the allowed root configured below; a path outside
  // it is tried as well.
  fs::create_directories(projects / "app");
  BackendOptions o;
  o.env["TESSARYN_SECRETS_KEY"] = kSecretsKey;
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = projects.path().string();
  o.env["VEK_BASE_URL"] = "http://127.0.0.1:1";
  Backend b(o);
  std::string a = testing_support::sign_up_and_sign_in(b, "a@example.test");
  std::string other = testing_support::sign_up_and_sign_in(b, "b@example.test");
  ASSERT_EQ(call(b, "POST", "/api/deploy/connections",
                 {{"cA", {{"name", "box"}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "nobody"}}}}, a)
                .status,
            200);

  // Without a token there is no organisation to list for, hence 401 rather than an empty list.
  EXPECT_EQ(call(b, "GET", "/api/deploy/webhook-mappings").status, 401);
  // The connection is the caller's own, so that check passes and the folder outside the allowed
  // roots is what gets refused.
  Reply outside = call(b, "POST", "/api/deploy/webhook-mappings", mapping_body("/etc", "cA"), a);
  EXPECT_EQ(outside.status, 403) << outside.raw;
  Reply created = call(b, "POST", "/api/deploy/webhook-mappings", mapping_body((projects / "app").string(), "cA"), a);
  ASSERT_EQ(created.status, 200) << created.raw;
  std::string id = created.body["mapping"]["id"];

  // The other organisation gets an ordinary empty list, with no sign that a mapping exists.
  EXPECT_EQ(call(b, "GET", "/api/deploy/webhook-mappings", nullptr, other).body["mappings"], json::array());
  EXPECT_EQ(call(b, "GET", "/api/deploy/webhook-mappings", nullptr, a).body["mappings"].size(), 1u);
  Reply steal = call(b, "DELETE", "/api/deploy/webhook-mappings/" + id, nullptr, other);
  // The same answer as for an id that was never created. The owner's delete at the end of the test
  // succeeds, so this attempt removed nothing.
  EXPECT_EQ(steal.status, 404);
  EXPECT_EQ(steal.body["error"], "Mapping not found");
  // The folder is allowed for this caller, which leaves the foreign connection as the reason. The
  // text is the same as for an unknown connection.
  Reply borrow =
      call(b, "POST", "/api/deploy/webhook-mappings", mapping_body((projects / "app").string(), "cA"), other);
  EXPECT_EQ(borrow.status, 400);
  EXPECT_EQ(borrow.body["error"], "Connection not found: cA");

  // Polling is for local installations only.
  json poll = mapping_body((projects / "app").string(), "cA");
  // Completes the body with the one extra field polling requires, so the refusal below cannot be
  // blamed on validation.
  poll["github_token"] = "ghp_x";
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/deploy/github-poll-mappings"},
                                                        {"POST", "/api/deploy/github-poll-mappings"},
                                                        {"DELETE", "/api/deploy/github-poll-mappings/gp_x"}}) {
    // The mapping gp_x does not exist, so a 403 instead of a 404 shows that the mode is checked
    // before the handler looks for it.
    Reply r = call(b, method, path, method == "POST" ? poll : json(nullptr), a);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_NE(r.raw.find("GitHub commit polling is only available in local instance mode."), std::string::npos);
  }
  EXPECT_EQ(call(b, "DELETE", "/api/deploy/webhook-mappings/" + id, nullptr, a).status, 200);
}

// Two organisations map one repository: each organisation's correctly signed push runs its own
// mapping, whoever registered first; a captured delivery stays a duplicate after a restart.
TEST(WebhookRoutesTest, SharedRepositoryPushesRunTheVerifyingMappingAndReplaysStayRefused) {
  // Declared outside the inner block, so mappings, accounts' folders and delivery records on disk
  // outlast the first backend.
  testing_support::TempDir state;
  fs::create_directories(state / "roots/b-app");
  fs::create_directories(state / "roots/c-app");
  BackendOptions o;
  o.env["TESSARYN_SECRETS_KEY"] = kSecretsKey;
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = (state / "roots").string();
  o.env["TESSARYN_DEPLOY_DATA_DIR"] = (state / "deploy_data").string();
  o.env["VEK_BASE_URL"] = "http://127.0.0.1:1";
  std::string b_secret, c_secret;
  const std::string body = push_body("bob/app2", "refs/heads/main");
  {
    // Lives in its own block: the first backend is destroyed before the second one starts on the
    // same deploy data folder.
    Backend b(o);
    testing_support::sign_up_and_sign_in(b, "admin@example.test");
    std::string org_c = testing_support::sign_up_and_sign_in(b, "c@example.test");
    std::string org_b = testing_support::sign_up_and_sign_in(b, "b@example.test");
    json box = {{"name", "box"}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "nobody"}};
    ASSERT_EQ(call(b, "POST", "/api/deploy/connections", {{"cC", box}}, org_c).status, 200);
    ASSERT_EQ(call(b, "POST", "/api/deploy/connections", {{"cB", box}}, org_b).status, 200);
    // Written straight to disk. Each record ties one organisation's folder to its own connection,
    // matching the mappings created next.
    testing_support::write_file(
        state / "deploy_data/mcp_projects.json",
        json::array({json{{"id", "pc"}, {"serverId", "cC"}, {"projectFolder", (state / "roots/c-app").string()}},
                     json{{"id", "pb"}, {"serverId", "cB"}, {"projectFolder", (state / "roots/b-app").string()}}})
            .dump());
    // Both mappings name the same repository and the default branch, so one push has two
    // candidates and the signature alone can tell them apart.
    auto mapping = [&](const std::string& folder, const std::string& conn) {
      json m = mapping_body(folder, conn);
      m["repo"] = "bob/app2";
      m["remote_app_root"] = "/opt/hook-" + conn;  // two targets: neither job waits for the other
      return m;
    };
    // Organisation C registers first on purpose: if the first mapping in the file were simply
    // taken, B's push below would be checked against the wrong secret and refused.
    Reply c_map =
        call(b, "POST", "/api/deploy/webhook-mappings", mapping((state / "roots/c-app").string(), "cC"), org_c);
    ASSERT_EQ(c_map.status, 200) << c_map.raw;
    Reply b_map =
        call(b, "POST", "/api/deploy/webhook-mappings", mapping((state / "roots/b-app").string(), "cB"), org_b);
    ASSERT_EQ(b_map.status, 200) << b_map.raw;
    c_secret = c_map.body["mapping"]["secret"];
    b_secret = b_map.body["mapping"]["secret"];

    // Two candidates exist and neither secret verifies, so the answer is 403 and no job starts.
    Reply forged = push(b, body, sign("not-a-mapping-secret", body), "d-0");
    EXPECT_EQ(forged.status, 403) << forged.raw;
    EXPECT_EQ(forged.body["error"], "Invalid signature");
    Reply b_push = push(b, body, sign(b_secret, body), "d-1");
    EXPECT_EQ(b_push.status, 200) << b_push.raw;
    EXPECT_EQ(b_push.body["status"], "accepted") << b_push.raw;
    // The bytes are the same as in B's push, yet this is no duplicate: the cache keys begin with
    // the mapping id, and this signature selects C's mapping.
    Reply c_push = push(b, body, sign(c_secret, body), "d-2");
    EXPECT_EQ(c_push.status, 200) << c_push.raw;
    EXPECT_EQ(c_push.body["status"], "accepted") << c_push.raw;
    // Two different job ids confirm that the second push started its own job instead of being
    // answered with the first one's.
    EXPECT_NE(b_push.body["job_id"], c_push.body["job_id"]);
  }
  // The same deliveries replayed to a restarted backend on the same state.
  Backend again(o);
  // Same bytes, signature and id as before the restart. The push has to verify first, so this also
  // shows that the stored secret can still be opened.
  Reply replay = push(again, body, sign(b_secret, body), "d-1");
  EXPECT_EQ(replay.status, 200) << replay.raw;
  EXPECT_EQ(replay.body["message"], "Ignored (duplicate delivery)") << replay.raw;
  // Id d-9 was never seen, so the match comes from the body hash kept for C's mapping.
  Reply new_id = push(again, body, sign(c_secret, body), "d-9");
  EXPECT_EQ(new_id.body["message"], "Ignored (duplicate delivery)") << "same body under a new delivery id";
}

}  // namespace
}  // namespace zom::deploy
