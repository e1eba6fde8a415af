// From outside: agent keys, the event stream, the vector API and the raw SQL API of a running backend.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "support/testing.h"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A placeholder secret (ZOM_AUTH_SECRET_KEY signs), technicians (every account after the first) and room
// for one user's hundred event streams.
const std::string kConfig =
    testing_support::TestConfig{
        .secret_key = "change-me-in-production",
        .token_minutes = 60,
        .roles = {testing_support::kAdminRole, testing_support::kTechnicianRole, testing_support::kAgentRole},
        .host = std::nullopt,
        .more = "events:\n  max_streams_per_user: 128\n"}
        .yaml();

using testing_support::SseClient;

// One backend and three signed-in accounts serve the whole suite, so what a test stores stays for
// the ones after it. AgentKeyLifecycle expects exactly one key in Alice's organisation, while the
// event stream test creates a key and leaves it there; swapping the two would make that count 2.
class PlatformRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::BackendOptions o;
    o.config_yaml = kConfig;
    o.env["ZOM_AUTH_SECRET_KEY"] = "test-signing-secret-0123456789abcdef";
    backend = new testing_support::Backend(o);
    admin =
        testing_support::sign_up_and_sign_in(*backend, "admin@example.com");  // the first account is the administrator
    alice = testing_support::sign_up_and_sign_in(*backend, "alice@example.com");
    bob = testing_support::sign_up_and_sign_in(*backend, "bob@example.com");
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }

  // A status of 0 means no HTTP answer arrived at all. The body stays null when the response was
  // empty, as with a 204.
  struct Answer {
    int status = 0;
    json body;
  };
  // Sends one request and folds the outcome into an Answer. Any method other than GET, POST or
  // PATCH goes out as DELETE, and the body is used for POST and PATCH only. A braced argument such
  // as {{"dims", 3}} becomes the JSON object {"dims": 3}, because a list of string-led pairs is
  // read as an object.
  static Answer call(const std::string& method, const std::string& path, const std::string& token,
                     const json& body = nullptr) {
    auto c = backend->client();
    httplib::Headers h;
    // An empty token leaves the header out altogether, which is how the tests act as a caller who
    // is not signed in.
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    std::string text = body.is_null() ? "" : body.dump();
    auto r = method == "GET"     ? c->Get(path, h)
             : method == "POST"  ? c->Post(path, h, text, "application/json")
             : method == "PATCH" ? c->Patch(path, h, text, "application/json")
                                 : c->Delete(path, h);
    Answer a;
    // Without this return a failed connection would be dereferenced below; status 0 makes the
    // caller's status check fail instead.
    if (!r) return a;
    a.status = r->status;
    // The last argument turns parse exceptions off: text that is not JSON gives a discarded value,
    // and the status can still be checked.
    if (!r->body.empty()) a.body = json::parse(r->body, nullptr, false);
    return a;
  }
  // Returns the error as dumped JSON, so a string keeps its quotes and expectations are written as
  // "\"Key not found\"". A body without an "error" member is dumped whole, which shows the real
  // answer in the failure message.
  static std::string detail(const Answer& a) {
    if (a.body.is_object() && a.body.contains("error")) return a.body["error"].dump();
    return a.body.dump();
  }

  // Static because SetUpTestSuite is static and GoogleTest builds a new fixture object for each
  // test; ordinary members would not carry over.
  static testing_support::Backend* backend;
  static std::string admin, alice, bob;
};

testing_support::Backend* PlatformRoutesTest::backend = nullptr;
std::string PlatformRoutesTest::admin, PlatformRoutesTest::alice, PlatformRoutesTest::bob;

// Follows one key through its life: created by a signed-in user, used as a credential itself,
// changed, then deleted and refused. The steps depend on each other, since the id and key from the
// first answer are used to the end.
TEST_F(PlatformRoutesTest, AgentKeyLifecycle) {
  auto created = call("POST", "/api/agent-keys", alice, {{"name", "ci"}, {"scopes", json::array()}});
  ASSERT_EQ(created.status, 201) << created.body.dump();
  std::string key = created.body["key"].get<std::string>();
  std::string id = created.body["id"].get<std::string>();
  EXPECT_EQ(key.substr(0, 3), "ak_");
  // Three characters of "ak_" and 43 more make 46. The stored prefix checked next is the first ten
  // of them, so "ak_" and seven characters of the rest.
  EXPECT_EQ(key.size(), 46u);
  EXPECT_EQ(created.body["key_prefix"], key.substr(0, 10));
  EXPECT_TRUE(created.body["expires_at"].is_null());

  // The key signs in: it lists the organisation's keys (never the key itself or its digest).
  auto listed = call("GET", "/api/agent-keys", key);
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  ASSERT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["id"], id);
  EXPECT_FALSE(listed.body[0].contains("key"));
  EXPECT_FALSE(listed.body[0].contains("key_hash"));
  // The listing request is itself the key's first use, so the use has to be recorded before the
  // list is read for this to be set already.
  EXPECT_FALSE(listed.body[0]["last_used"].is_null());

  // ...but cannot mint or manage keys.
  EXPECT_EQ(call("POST", "/api/agent-keys", key, {{"name", "x"}, {"scopes", json::array()}}).status, 403);
  // The key is valid here, so the refusal is 403 and not 401. It may not delete even itself.
  EXPECT_EQ(call("DELETE", "/api/agent-keys/" + id, key).status, 403);

  // PATCH: a null expiry leaves it; a given one is stored as UTC.
  auto patched = call("PATCH", "/api/agent-keys/" + id, alice,
                      {{"name", "ci-2"}, {"scopes", {"notes:read"}}, {"expires_at", "2099-01-01T02:00:00+02:00"}});
  ASSERT_EQ(patched.status, 200) << patched.body.dump();
  EXPECT_EQ(patched.body["name"], "ci-2");
  // 02:00 at an offset of +02:00 is 00:00 UTC. The answer carries six fractional digits and no
  // zone suffix.
  EXPECT_EQ(patched.body["expires_at"], "2099-01-01T00:00:00.000000");
  patched = call("PATCH", "/api/agent-keys/" + id, alice, {{"expires_at", nullptr}});
  EXPECT_EQ(patched.body["expires_at"], "2099-01-01T00:00:00.000000");

  // Another organisation cannot tell the key from a missing one.
  auto foreign = call("DELETE", "/api/agent-keys/" + id, bob);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(detail(foreign), "\"Key not found\"");

  EXPECT_EQ(call("DELETE", "/api/agent-keys/" + id, alice).status, 204);
  // The same request with the same key gave 200 before the delete; now the key no longer signs in
  // at all, hence 401.
  EXPECT_EQ(call("GET", "/api/agent-keys", key).status, 401);
  // Deleting a key that is really gone must give the same status and text that Bob got for one
  // that existed, or the two cases could be told apart.
  auto again = call("DELETE", "/api/agent-keys/" + id, alice);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail(again), "\"Key not found\"");
  EXPECT_TRUE(call("GET", "/api/agent-keys", alice).body.empty());

  // Bodies are checked after the caller: 401 without sign-in even for a bad body, 422 with it.
  EXPECT_EQ(call("POST", "/api/agent-keys", "", {{"name", ""}}).status, 401);
  EXPECT_EQ(call("POST", "/api/agent-keys", alice, {{"name", ""}, {"scopes", json::array()}}).status, 422);
}

// Both streams are confirmed open before the key is created, so the insert has listeners on each
// side and Bob's silence means the event was withheld, not missed.
TEST_F(PlatformRoutesTest, EventStreamDeliversOwnOrganisationsTableEvents) {
  SseClient mine(backend->port(), "/api/events/stream?topics=table:api_keys", alice);
  // Decoded, the list is " table:api_keys ,,": a topic with spaces round it and two empty entries.
  // It must still be accepted.
  SseClient other(backend->port(), "/api/events/stream?topics=%20table:api_keys%20,,", bob);
  ASSERT_EQ(mine.status(), 200);
  ASSERT_EQ(other.status(), 200);
  EXPECT_NE(mine.head().find("text/event-stream"), std::string::npos);
  EXPECT_NE(mine.head().find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(mine.head().find("X-Accel-Buffering: no"), std::string::npos);

  auto created = call("POST", "/api/agent-keys", alice, {{"name", "stream"}, {"scopes", json::array()}});
  ASSERT_EQ(created.status, 201);
  auto text = mine.next(10s);
  ASSERT_TRUE(text);
  auto frame = json::parse(*text);
  // The ordered JSON type keeps members in the order of the text, so this checks that "topic" is
  // written first in the frame.
  EXPECT_EQ(frame.begin().key(), "topic");
  EXPECT_EQ(frame["topic"], "table:api_keys");
  EXPECT_EQ(frame["type"], "insert");
  EXPECT_EQ(frame["id"], created.body["id"]);
  // Bob belongs to another organisation: nothing for him.
  EXPECT_FALSE(other.next(1500ms));

  // A list holding only a separator is present but names no topic, which gives 400; leaving the
  // parameter out gives 422. The last request names a topic, so its 401 comes from the missing
  // sign-in.
  auto none = call("GET", "/api/events/stream?topics=,", alice);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(detail(none), "\"At least one topic is required\"");
  EXPECT_EQ(call("GET", "/api/events/stream", alice).status, 422);
  EXPECT_EQ(call("GET", "/api/events/stream?topics=a", "").status, 401);
}

TEST_F(PlatformRoutesTest, HundredIdleStreamsLeaveWorkersAndEachGetsPings) {
  std::vector<std::unique_ptr<SseClient>> streams;
  // All hundred streams belong to Alice and so count against the one limit of 128 in kConfig. Each
  // has a topic of its own on which this test causes no event, so only heartbeats are expected.
  for (int i = 0; i < 100; ++i) {
    streams.push_back(
        std::make_unique<SseClient>(backend->port(), "/api/events/stream?topics=idle:" + std::to_string(i), alice));
    ASSERT_EQ(streams.back()->status(), 200) << i;
  }
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    auto c = backend->client();
    // If the open streams held up the workers, the request would time out after two seconds and
    // give an empty result, so the test fails rather than hangs.
    c->set_read_timeout(2, 0);
    auto r = c->Get("/health");
    ASSERT_TRUE(r) << "no answer with 100 open streams";
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // An idle stream gets the heartbeat within 15 s.
  auto ping = streams[0]->next(17s);
  // The wait of 17 seconds is the 15 second heartbeat and two seconds of slack.
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, R"({"type":"ping"})");
  // With 100 of the 128 places taken, 28 are free, fewer than the 50 streams opened below. The
  // clients must be destroyed here for that loop to succeed.
  streams.clear();
  // Closed streams are noticed and their places freed: new streams open. Noticing takes a probe
  // (half a second, longer on a loaded machine), so each may wait a little for its place; without the
  // freeing, the 29th would never get one.
  for (int i = 0; i < 50; ++i) {
    // Each client is destroyed at the end of its turn, so the loop also goes on handing places
    // back while it runs.
    auto s = testing_support::open_sse_within(backend->port(), "/api/events/stream?topics=again", alice, 10s);
    ASSERT_EQ(s->status(), 200) << i;
  }
}

TEST_F(PlatformRoutesTest, VectorCollections) {
  auto ensured = call("POST", "/api/vector/docs/ensure", admin, {{"dims", 3}});
  ASSERT_EQ(ensured.status, 201) << ensured.body.dump();
  EXPECT_EQ(ensured.body, json({{"collection", "docs"}, {"dims", 3}, {"status", "ready"}}));
  // Refused although the collection exists and the length matches: making one through this route
  // depends on the caller, while the upserts below show that Alice may fill it.
  EXPECT_EQ(call("POST", "/api/vector/docs/ensure", alice, {{"dims", 3}}).status, 403);

  // Stored in an order that differs from the expected ranking, so insertion order cannot pass by
  // chance. From the query {1, 0, 0} the straight-line distances are 0 for near, about 3.6 for mid
  // and about 16.8 for far; cosine similarities of 1, 0.71 and 0.58 give the same ranking.
  struct V {
    const char* id;
    std::vector<double> v;
  } vecs[] = {{"far", {10, 10, 10}}, {"near", {1, 0, 0}}, {"mid", {3, 3, 0}}};
  for (const auto& v : vecs) {
    auto up = call("POST", "/api/vector/docs/upsert", alice,
                   {{"record_id", v.id}, {"embedding", v.v}, {"metadata", {{"name", v.id}}}});
    ASSERT_EQ(up.status, 200) << up.body.dump();
    EXPECT_EQ(up.body, json({{"record_id", v.id}, {"dims", 3}, {"collection", "docs"}}));
  }
  auto found = call("POST", "/api/vector/docs/search", alice, {{"embedding", {1, 0, 0}}, {"k", 3}});
  ASSERT_EQ(found.status, 200) << found.body.dump();
  // This has to be an ASSERT, because the lines below index three hits.
  ASSERT_EQ(found.body.size(), 3u);
  EXPECT_EQ(found.body[0]["record_id"], "near");
  EXPECT_EQ(found.body[1]["record_id"], "mid");
  EXPECT_EQ(found.body[2]["record_id"], "far");
  EXPECT_EQ(found.body[0]["metadata"]["name"], "near");
  // Bob's user-scoped search sees none of Alice's embeddings.
  EXPECT_TRUE(call("POST", "/api/vector/docs/search", bob, {{"embedding", {1, 0, 0}}}).body.empty());
  // A vector of another length fails and changes nothing.
  // An embedding of another length than the collection's: 422, nothing stored.
  auto short_upsert = call("POST", "/api/vector/docs/upsert", alice, {{"record_id", "bad"}, {"embedding", {1, 2}}});
  EXPECT_EQ(short_upsert.status, 422) << short_upsert.body.dump();
  EXPECT_EQ(call("POST", "/api/vector/docs/search", alice, {{"embedding", {1, 0, 0, 0}}}).status, 422);
  // Still 3 after the refused upsert, so "bad" was not stored. Both counts agree because Alice
  // made every record.
  auto info = call("GET", "/api/vector/docs/info", alice);
  EXPECT_EQ(info.body, json({{"collection", "docs"}, {"total", 3}, {"user_count", 3}}));

  // The two values just outside 1 to 200 are refused.
  EXPECT_EQ(call("POST", "/api/vector/docs/search", alice, {{"embedding", {1, 0, 0}}, {"k", 0}}).status, 422);
  EXPECT_EQ(call("POST", "/api/vector/docs/search", alice, {{"embedding", {1, 0, 0}}, {"k", 201}}).status, 422);
  // A name with a hyphen is refused as malformed with 400, whereas "x" below is well formed but
  // unknown and gives 404.
  EXPECT_EQ(call("POST", "/api/vector/a-b/search", alice, {{"embedding", {1, 0, 0}}}).status, 400);
  EXPECT_EQ(call("GET", "/api/vector/a-b/info", alice).status, 400);
  auto missing = call("POST", "/api/vector/x/search", alice, {{"embedding", {1, 0, 0}}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail(missing), "\"Collection 'x' not found\"");
  // The collection exists and only the record is missing, so the text differs from that of an
  // unknown collection.
  auto gone = call("DELETE", "/api/vector/docs/nothing", alice);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(detail(gone), "\"Embedding not found\"");
  EXPECT_EQ(call("DELETE", "/api/vector/docs/near", alice).status, 204);
  EXPECT_EQ(call("GET", "/api/vector/docs/info", alice).body["total"], 2);
  // Only "docs" is listed: the failed requests for "x" and "a-b" did not bring collections into
  // being.
  EXPECT_EQ(call("GET", "/api/vector/collections", admin).body, json::array({"docs"}));
}

// A self-hosted backend with its administrator and one member in each of two organisations.
struct SelfHostOrganisations {
  static testing_support::BackendOptions options() {
    testing_support::BackendOptions o;
    o.config_yaml = kConfig;
    o.env["ZOM_AUTH_SECRET_KEY"] = "test-signing-secret-0123456789abcdef";
    o.env["TESSARYN_MODE"] = "self-host";
    return o;
  }
  // Members are initialised in the order they are declared, and that order matters: the backend
  // must run before anyone signs up, and the administrator must be the first account. Moving these
  // lines would change who gets which rights.
  testing_support::Backend backend{options()};
  std::string admin = testing_support::sign_up_and_sign_in(backend, "admin@example.com");
  std::string a = testing_support::sign_up_and_sign_in(backend, "a@example.com");
  std::string b = testing_support::sign_up_and_sign_in(backend, "b@example.com");
};

// Self-host mode, an administrator and two organisations: the table topics deliver an organisation's
// row ids to its own members (and the administrator) only; the other organisation hears nothing.
TEST(TableEventOrganisations, SelfHostMembersHearOnlyTheirOrganisationsRows) {
  SelfHostOrganisations org;
  testing_support::Backend& b = org.backend;
  const std::string &admin = org.admin, &a = org.a, &other = org.b;
  SseClient mine(b.port(), "/api/events/stream?topics=table:api_keys", a);
  SseClient theirs(b.port(), "/api/events/stream?topics=table:api_keys", other);
  SseClient root(b.port(), "/api/events/stream?topics=table:api_keys", admin);
  // The streams must be open before the key is created below, or a missing frame would prove
  // nothing.
  ASSERT_EQ(mine.status(), 200);
  ASSERT_EQ(theirs.status(), 200);
  auto c = b.client();
  auto r = c->Post("/api/agent-keys", {{"Authorization", "Bearer " + a}},
                   json{{"name", "k"}, {"scopes", json::array()}}.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  std::string id = json::parse(r->body)["id"];
  auto frame = mine.next(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(json::parse(*frame)["id"], id);
  auto seen = root.next(10s);
  ASSERT_TRUE(seen) << "the administrator sees every organisation's rows";
  // Checked last on purpose: by now the other two streams have had the event, so it has certainly
  // been sent when this wait begins.
  EXPECT_FALSE(theirs.next(1500ms)) << "another organisation's row id";
}

// Self-host mode, an administrator and two organisations: each organisation has its own collections.
// A name another organisation uses is an unknown name (listing, info, search, delete); an organisation
// makes its own collection of that name, of its own length, and its records never meet the other's.
TEST(VectorOrganisations, EachOrganisationHasItsOwnCollections) {
  SelfHostOrganisations org;
  testing_support::Backend& b = org.backend;
  const std::string &admin = org.admin, &a = org.a, &other = org.b;
  // Does the work of the fixture's call() for this test's own backend, and gives a pair of status
  // and body. No answer becomes status 0 with a null body.
  auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                  const json& body = nullptr) {
    auto c = b.client();
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    auto r = method == "POST"  ? c->Post(path, h, body.dump(), "application/json")
             : method == "GET" ? c->Get(path, h)
                               : c->Delete(path, h);
    // An empty body, as after a 204, is parsed as the text "null", since parsing an empty string
    // would give a discarded value.
    return r ? std::make_pair(r->status, json::parse(r->body.empty() ? "null" : r->body, nullptr, false))
             : std::make_pair(0, json());
  };
  auto ids = [](const json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["record_id"]);
    return out;
  };
  ASSERT_EQ(call("POST", "/api/vector/admins_kb/ensure", admin, {{"dims", 3}}).first, 201);
  json doc = {
      {"record_id", "doc-1"}, {"embedding", {1, 0, 0}}, {"metadata", {{"text", "A's own"}}}, {"user_scoped", false}};
  // Nobody has called ensure for "kb": the first upsert makes the collection, and its embedding
  // sets the length to 3.
  ASSERT_EQ(call("POST", "/api/vector/kb/upsert", a, doc).first, 200);
  // With user scoping off, a search is not narrowed to the caller's own records, so only the
  // boundary between organisations can keep the other's record out.
  json query = {{"embedding", {1, 0, 0}}, {"k", 5}, {"user_scoped", false}};

  // To B, A's "kb" answers as a name nobody uses.
  for (std::string name : {"kb", "never_made"}) {
    auto info = call("GET", "/api/vector/" + name + "/info", other);
    EXPECT_EQ(info.first, 404) << name;
    EXPECT_EQ(info.second["error"], "Collection '" + name + "' not found");
    // The query has four numbers while A's "kb" holds three. The answer must be 404 and not 422,
    // because a complaint about length would reveal that the name is in use.
    auto found = call("POST", "/api/vector/" + name + "/search", other, {{"embedding", {1, 0, 0, 0}}});
    EXPECT_EQ(found.first, 404) << name << found.second;
    EXPECT_EQ(call("DELETE", "/api/vector/" + name + "/doc-1", other).first, 404) << name;
  }
  // The administrator's listing shows its own organisation's collection and not A's "kb".
  EXPECT_EQ(call("GET", "/api/vector/collections", admin).second, json::array({"admins_kb"}));

  // B makes its own "kb" of another length under A's record id.
  json planted = {
      {"record_id", "doc-1"}, {"embedding", {0, 1, 0, 0}}, {"metadata", {{"text", "B's"}}}, {"user_scoped", false}};
  // Four numbers are accepted here although A's "kb" has length 3, so the upsert went to a new
  // collection and not to A's.
  auto replaced = call("POST", "/api/vector/kb/upsert", other, planted);
  EXPECT_EQ(replaced.first, 200) << replaced.second;
  auto mine = call("POST", "/api/vector/kb/search", a, query).second;
  // Exactly one hit, although both organisations now hold a "doc-1" in a "kb"; the text below
  // shows it is still A's.
  EXPECT_EQ(ids(mine), std::vector<std::string>{"doc-1"}) << mine;
  EXPECT_EQ(mine[0]["metadata"]["text"], "A's own");
  auto theirs = call("POST", "/api/vector/kb/search", other, {{"embedding", {0, 1, 0, 0}}, {"user_scoped", false}});
  EXPECT_EQ(theirs.second[0]["metadata"]["text"], "B's") << theirs.second;
  EXPECT_EQ(call("POST", "/api/vector/kb/search", a, {{"embedding", {0, 1, 0, 0}}}).first, 422)
      << "A's collection keeps its own length";
  EXPECT_EQ(call("DELETE", "/api/vector/kb/doc-1", other).first, 204);
  EXPECT_EQ(call("GET", "/api/vector/kb/info", a).second["total"], 1) << "B's delete left A's record";
  // An emptied collection stays: info answers with a total of 0 and not with 404.
  EXPECT_EQ(call("GET", "/api/vector/kb/info", other).second["total"], 0);
}

TEST_F(PlatformRoutesTest, RawSqlReadsOnlyAndGuardsAccountData) {
  // Runs a statement through the read route. Parameters are bound by name, so {"e": ...} fills :e
  // in the text.
  auto q = [&](const std::string& token, const std::string& sql, const json& params = json::object()) {
    return call("POST", "/agents/query", token, {{"query", sql}, {"params", params}});
  };
  auto ok = q(alice, "SELECT username FROM users WHERE email = :e", {{"e", "alice@example.com"}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["success"], true);
  EXPECT_EQ(ok.body["message"], "Query executed successfully. 1 rows returned.");
  EXPECT_EQ(ok.body["data"][0]["username"], "alice");

  // Writes through the read route change nothing.
  for (const char* sql :
       {"INSERT INTO settings (id, key, value) VALUES ('s1', 'k', '1')", "ATTACH DATABASE 'other.db' AS other",
        "PRAGMA user_version = 42", "SELECT 1; DELETE FROM settings"}) {
    // A refused statement still answers 200; only "success" and the null data tell it from one
    // that ran.
    auto r = q(alice, sql);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["success"], false) << sql;
    EXPECT_TRUE(r.body["data"].is_null());
  }
  // Must come before the execute route writes to settings further down. The table is still empty
  // here, so a count of 0 shows that the INSERT above did not land.
  EXPECT_EQ(q(admin, "SELECT COUNT(*) AS n FROM settings").body["data"][0]["n"], 0);
  EXPECT_EQ(q(admin, "PRAGMA user_version").body["success"], false);

  // Secret columns read as null without can_manage_users.
  auto hidden = q(alice, "SELECT hashed_password FROM users WHERE email = 'alice@example.com'");
  // The query itself succeeds and returns the row; only the value is blanked, even though the row
  // is Alice's own.
  EXPECT_TRUE(hidden.body["data"][0]["hashed_password"].is_null());
  auto shown = q(admin, "SELECT hashed_password FROM users WHERE email = 'alice@example.com'");
  EXPECT_TRUE(shown.body["data"][0]["hashed_password"].is_string());

  // Runs a statement through the write route. The "table" member is "x" whatever the statement
  // names, so the outcomes below depend on the SQL in "action"; "data" supplies the named
  // parameters.
  auto exec = [&](const std::string& token, const std::string& sql, const json& data = json::object()) {
    return call("POST", "/agents/execute", token, {{"action", sql}, {"table", "x"}, {"data", data}});
  };
  auto sel = exec(alice, "SELECT 1");
  EXPECT_EQ(sel.body["success"], false);
  EXPECT_EQ(sel.body["message"], "Unsupported action type");
  EXPECT_EQ(exec(alice, "UPDATE users SET is_admin = 1 WHERE email = 'alice@example.com'").status, 403);
  EXPECT_EQ(exec(alice, "INSERT INTO api_keys (id, key_hash, name, user_id, role) VALUES ('k', 'h', 'n', 'u', 'admin')")
                .status,
            403);
  // The target, settings, is a table Alice may write, as the next insert shows. The statement is
  // refused for what it reads: it would copy password hashes into a table where they are no longer
  // blanked.
  EXPECT_EQ(exec(alice, "INSERT INTO settings (id, key, value) SELECT id, username, hashed_password FROM users").status,
            403);
  auto wrote =
      exec(alice, "INSERT INTO settings (id, key, value) VALUES (:id, :k, :v)", {{"id", "s2"}, {"k", "a"}, {"v", "1"}});
  EXPECT_EQ(wrote.body["success"], true) << wrote.body.dump();
  EXPECT_EQ(q(alice, "SELECT key FROM settings").body["data"][0]["key"], "a");
  // Confirms that the UPDATE answered with 403 had no effect on the row.
  EXPECT_EQ(q(alice, "SELECT is_admin FROM users WHERE email = 'alice@example.com'").body["data"][0]["is_admin"], 0);

  // SQLite's own catalogue, without its internal tables.
  auto tables = call("GET", "/agents/tables", alice);
  ASSERT_EQ(tables.status, 200) << tables.body.dump();
  std::set<std::string> names;
  for (const auto& t : tables.body["tables"]) names.insert(t.get<std::string>());
  EXPECT_TRUE(names.count("settings") && names.count("users")) << tables.body.dump();
  // Searching backwards from position 0 can match only at the start, so the result is 0 for a name
  // that begins with "sqlite_" and npos for others.
  for (const auto& n : names) EXPECT_NE(n.rfind("sqlite_", 0), 0u) << n;
  // The set drops repeated names, so equal counts also show that no table was listed twice.
  EXPECT_EQ(tables.body["count"], names.size());
  auto schema = call("GET", "/agents/tables/settings/schema", alice);
  ASSERT_EQ(schema.status, 200) << schema.body.dump();
  json key_column;
  for (const auto& c : schema.body["columns"])
    if (c["column_name"] == "key") key_column = c;
  // If no column were called "key", key_column would still be null and value() would throw, which
  // fails the test as well.
  EXPECT_EQ(key_column.value("is_nullable", ""), "NO") << schema.body.dump();
  EXPECT_EQ(call("GET", "/agents/tables/no_such_table/schema", alice).status, 404);
  EXPECT_EQ(call("POST", "/agents/execute", bob, {{"action", "x"}, {"table", "x"}, {"dry_run", true}}).status, 200);
  // Sent without a token: the health route answers callers who are not signed in.
  EXPECT_EQ(call("GET", "/agents/health", "").body["status"], "healthy");
}

}  // namespace
