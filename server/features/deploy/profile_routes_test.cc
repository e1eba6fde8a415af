// The deploy profiles routes against the built backend, in local mode and in self-host mode with two
// organisations, and the connection save's organisation check from outside.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* kSecretsKey = "q0Djl1w3Ny6ytBgoL8eMepB5g5lL4dZj3U1bAQp6hFq=";
// Begins with "data:", the prefix the dash-image route demands before it returns the stored text.
constexpr const char* kImage = "data:image/png;base64,iVBORw0KGgo=";

// What the backend answered (status 0: no answer).
using Reply = testing_support::JsonAnswer;

// Sends one request and returns the parsed answer. A null `body` becomes an empty payload and an
// empty `token` sends no Authorization header; a method other than POST or PATCH is sent as GET.
Reply call(const Backend& b, const std::string& method, const std::string& path, const json& body = nullptr,
           const std::string& token = "") {
  auto c = b.client();
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  std::string payload = body.is_null() ? "" : body.dump();
  // The lambda is called on the spot so that `r` can be initialised from whichever request the
  // method selects.
  httplib::Result r = [&] {
    if (method == "POST") return c->Post(path, headers, payload, "application/json");
    if (method == "PATCH") return c->Patch(path, headers, payload, "application/json");
    return c->Get(path, headers);
  }();
  return testing_support::JsonCaller::answer_of(r);
}

fs::path profiles_file(const Backend& b) { return b.dir() / "deploy_data" / "profiles" / "deploy-profiles.json"; }

// Reads the disk directly, past the routes and their tenant filter. The parse throws on a missing
// or damaged file, so call it after a successful write.
json stored(const Backend& b) { return json::parse(read_file(profiles_file(b))); }

BackendOptions options(bool self_host) {
  BackendOptions o;
  o.env["TESSARYN_SECRETS_KEY"] = kSecretsKey;
  if (self_host) o.env["TESSARYN_MODE"] = "self-host";
  return o;
}

TEST(DeployProfilesRoutes, LocalModeStoresWhatItIsGivenAndServesTheImageAlone) {
  Backend b(options(false));
  // No file exists yet: the document reads as an empty object and the image as null, both with
  // status ok.
  EXPECT_EQ(call(b, "GET", "/api/deploy/profiles").body, json({{"status", "ok"}, {"profiles", json::object()}}));
  EXPECT_EQ(call(b, "GET", "/api/deploy/profiles/dash-image").body, json({{"status", "ok"}, {"dash_image", nullptr}}));

  // The bare string "stray" is there on purpose: local mode stores list items unfiltered, while an
  // organisation's save drops items that are not objects.
  const json document = {{"accounts", json::array({{{"name", "github"}, {"user", "me"}}, "stray"})},
                         {"dash_image", kImage},
                         {"terminal_history", {{"p1", json::array({"ls"})}}},
                         {"quick_links", json::array({{{"url", "https://example.org"}}})},
                         {"user", {{"name", "Me"}}}};
  Reply saved = call(b, "POST", "/api/deploy/profiles", document);
  EXPECT_EQ(saved.body, json({{"status", "ok"}, {"message", "Profiles saved"}})) << saved.raw;
  // ordered_json compares objects in key order, so this also checks that the order of the keys
  // survives the round trip.
  EXPECT_EQ(stored(b), document);
  // 0600 is read and write for the owner and nothing for group or others; accounts may hold
  // sign-in details.
  EXPECT_EQ(testing_support::file_mode(profiles_file(b)), 0600);

  // Blanks and empty names in the list are ignored; exactly the named keys are left out.
  Reply without = call(b, "GET", "/api/deploy/profiles?omit=%20dash_image,%20,terminal_history");
  EXPECT_EQ(
      without.body["profiles"],
      json({{"accounts", document["accounts"]}, {"quick_links", document["quick_links"]}, {"user", document["user"]}}))
      << without.raw;
  EXPECT_EQ(call(b, "GET", "/api/deploy/profiles/dash-image").body["dash_image"], kImage);

  // A plain address is not served as the image; null removes the key.
  Reply patched = call(b, "PATCH", "/api/deploy/profiles", {{"dash_image", "https://example.org/i.png"}});
  EXPECT_EQ(patched.body, json({{"status", "ok"}, {"message", "Profiles patched"}})) << patched.raw;
  EXPECT_TRUE(call(b, "GET", "/api/deploy/profiles/dash-image").body["dash_image"].is_null());
  // One patch both removes a key and adds another; the checks below also show that a key the patch
  // does not name, `accounts`, keeps its value.
  call(b, "PATCH", "/api/deploy/profiles", {{"dash_image", nullptr}, {"dev_services", {{"db", true}}}});
  json after = stored(b);
  EXPECT_FALSE(after.contains("dash_image"));
  EXPECT_EQ(after["dev_services"], json({{"db", true}}));
  EXPECT_EQ(after["accounts"], document["accounts"]);
  EXPECT_TRUE(call(b, "GET", "/api/deploy/profiles/dash-image").body["dash_image"].is_null());

  // Only objects are documents.
  for (const char* body : {"[1, 2]", "\"text\"", "null"}) {
    // Posted with the raw client because call() would turn a null document into an empty payload,
    // and the literal text "null" would not be tested.
    auto r = b.client()->Post("/api/deploy/profiles", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << body;
    r = b.client()->Patch("/api/deploy/profiles", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << body;
  }
  EXPECT_FALSE(stored(b).contains("dash_image"));
}

TEST(DeployProfilesRoutes, AFileOfInvalidJsonReadsEmptyAndIsNeverLostToAWrite) {
  Backend b(options(false));
  // Cut off inside a string, as a half-finished write would leave it, so the parser must reject
  // it.
  const std::string damaged = "{\"accounts\": [{\"name\": \"half";
  write_file(profiles_file(b), damaged);

  // The plain read tolerates the damage and shows an empty document, whereas PATCH and the image
  // read below are strict and answer 500.
  EXPECT_EQ(call(b, "GET", "/api/deploy/profiles").body, json({{"status", "ok"}, {"profiles", json::object()}}));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/api/deploy/profiles"}, {"GET", "/api/deploy/profiles/dash-image"}}) {
    Reply r = call(b, method, path, method == "PATCH" ? json{{"user", "x"}} : json());
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body["status"], "error") << r.raw;
    EXPECT_EQ(r.body["error"], "The deploy profiles file could not be read.") << r.raw;
    // The file is compared byte for byte after the failed request: a patch that treated the damage
    // as an empty document would have replaced the user's data with just `user`.
    EXPECT_EQ(read_file(profiles_file(b)), damaged) << path;
  }

  // A local POST replaces the file; the damaged one is kept beside it.
  EXPECT_EQ(call(b, "POST", "/api/deploy/profiles", {{"user", "fresh"}}).status, 200);
  EXPECT_EQ(stored(b), json({{"user", "fresh"}}));
  std::vector<std::string> names = testing_support::list_folder(profiles_file(b).parent_path());
  bool kept = false;
  for (const auto& n : names) {
    // A match at position 0 means the name starts with this prefix. The test does not rely on what
    // follows it, so it scans the folder instead of opening a fixed name.
    if (n.rfind("deploy-profiles.json.unreadable-", 0) == 0) {
      EXPECT_EQ(read_file(profiles_file(b).parent_path() / n), damaged);
      kept = true;
    }
  }
  EXPECT_TRUE(kept) << ::testing::PrintToString(names);
  // The log has to name the kept copy too, so that someone can find it.
  EXPECT_NE(b.log().find("deploy-profiles.json.unreadable-"), std::string::npos);
}

// Two organisations on a self-hosted server: an administrator (organisation A) and an approved user (B).
class SelfHostProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    token_a_ = testing_support::sign_up_and_sign_in(b_, "ann@a.example");
    token_b_ = testing_support::sign_up_and_sign_in(b_, "bob@b.example");
  }
  // googletest builds a new fixture for each test, so every test starts with its own backend and
  // data. The member is ready before SetUp signs the two users up on it.
  Backend b_{options(true)};
  std::string token_a_, token_b_;
};

TEST_F(SelfHostProfiles, OrganisationsKeepTheirOwnAccountsAndQuickLinks) {
  // No token is passed here, so all four routes must refuse before their handlers touch the file;
  // the check after the loop confirms that none was created.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/deploy/profiles"},
                                                        {"GET", "/api/deploy/profiles/dash-image"},
                                                        {"POST", "/api/deploy/profiles"},
                                                        {"PATCH", "/api/deploy/profiles"}}) {
    Reply r = call(b_, method, path, method == "GET" ? json() : json::object());
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.body["error"], "Sign in required.") << r.raw;
  }
  EXPECT_FALSE(fs::exists(profiles_file(b_)));

  // B saves first, so that A's later save finds items of another organisation that it has to
  // preserve.
  ASSERT_EQ(call(b_, "POST", "/api/deploy/profiles",
                 {{"accounts", json::array({{{"name", "bob-github"}}})},
                  {"quick_links", json::array({{{"url", "https://b.example"}}})}},
                 token_b_)
                .status,
            200);
  // The shared keys are set by PATCH because an organisation's POST changes nothing but `accounts`
  // and `quick_links`.
  ASSERT_EQ(call(b_, "PATCH", "/api/deploy/profiles", {{"dash_image", kImage}, {"user", "shared"}}, token_b_).status,
            200);
  // Taken as the baseline: B's view after A's save must equal this one exactly.
  const json b_view = call(b_, "GET", "/api/deploy/profiles", nullptr, token_b_).body["profiles"];

  // A's whole-document save neither touches B's items nor changes the shared keys.
  Reply saved = call(b_, "POST", "/api/deploy/profiles",
                     {{"accounts", json::array({{{"name", "ann-gitlab"}, {"org_id", "forged"}}, 3})},
                      {"quick_links", json::array({{{"url", "https://a.example"}}})},
                      {"dash_image", "data:image/png;base64,AAAA"},
                      {"user", "from A"}},
                     token_a_);
  EXPECT_EQ(saved.body["message"], "Profiles saved") << saved.raw;
  EXPECT_EQ(call(b_, "GET", "/api/deploy/profiles", nullptr, token_b_).body["profiles"], b_view);
  json a_view = call(b_, "GET", "/api/deploy/profiles", nullptr, token_a_).body["profiles"];
  // Two items were sent and one remains, since the 3 is dropped.
  ASSERT_EQ(a_view["accounts"].size(), 1u) << a_view;
  EXPECT_EQ(a_view["accounts"][0]["name"], "ann-gitlab");
  // The server stamps org_id over whatever the item carried, so a caller cannot file an item under
  // another organisation.
  EXPECT_NE(a_view["accounts"][0]["org_id"], "forged");
  // The real organisation id is not known to the test, so it is taken from the account; both lists
  // must carry the same one.
  EXPECT_EQ(a_view["quick_links"],
            json::array({{{"url", "https://a.example"}, {"org_id", a_view["accounts"][0]["org_id"]}}}));
  EXPECT_EQ(a_view["user"], "shared");
  EXPECT_EQ(call(b_, "GET", "/api/deploy/profiles/dash-image", nullptr, token_a_).body["dash_image"], kImage);
  json file = stored(b_);
  // One account from A and one from B: the file holds both organisations' items side by side, and
  // the filtering happens on reading.
  EXPECT_EQ(file["accounts"].size(), 2u);
  EXPECT_EQ(file["quick_links"].size(), 2u);

  // A's patch: null empties A's accounts only; shared keys merge for everyone.
  ASSERT_EQ(
      call(b_, "PATCH", "/api/deploy/profiles", {{"accounts", nullptr}, {"service_categories", {"web"}}}, token_a_)
          .status,
      200);
  a_view = call(b_, "GET", "/api/deploy/profiles", nullptr, token_a_).body["profiles"];
  // Null leaves an empty list in A's view rather than a missing key.
  EXPECT_EQ(a_view["accounts"], json::array());
  // The patch named `accounts` alone, yet replace_org_items rewrites both lists, so this guards
  // against A's quick link being lost on the way.
  EXPECT_EQ(a_view["quick_links"].size(), 1u);
  json b_after = call(b_, "GET", "/api/deploy/profiles", nullptr, token_b_).body["profiles"];
  EXPECT_EQ(b_after["accounts"], b_view["accounts"]);
  EXPECT_EQ(b_after["quick_links"], b_view["quick_links"]);
  // The braces around the single "web" in the patch build a one-element array, hence the array
  // expected here.
  EXPECT_EQ(b_after["service_categories"], json::array({"web"}));
}

// An id another organisation holds answers exactly as a free one: the save succeeds as the caller's own
// connection, and the holder's record, view and secrets stay as they were.
TEST_F(SelfHostProfiles, AnIdAnotherOrganisationHoldsSavesLikeAFreeOneAndChangesNothingOfTheirs) {
  // B's record comes first and has a password, giving the later save under the same id something
  // to leak or overwrite.
  Reply b_saved =
      call(b_, "POST", "/api/deploy/connections",
           {{"conn_b", {{"name", "B's server"}, {"host", "203.0.113.9"}, {"password", "b-ssh-pass"}}}}, token_b_);
  ASSERT_EQ(b_saved.status, 200) << b_saved.raw;
  const json b_view = call(b_, "GET", "/api/deploy/connections", nullptr, token_b_).body["connections"];

  // The control case: the same record saved under an id nobody holds. The answer for the taken id
  // is compared with this one.
  Reply free_one = call(b_, "POST", "/api/deploy/connections",
                        {{"conn_free", {{"name", "mine now"}, {"host", "198.51.100.1"}}}}, token_a_);
  // This body leaves out conn_free, and a save replaces the caller's set, so A ends with conn_b
  // alone; that is the size of 1 checked below.
  Reply taken = call(b_, "POST", "/api/deploy/connections",
                     {{"conn_b", {{"name", "mine now"}, {"host", "198.51.100.1"}}}}, token_a_);
  ASSERT_EQ(taken.status, 200) << taken.raw;
  EXPECT_EQ(taken.status, free_one.status);
  EXPECT_EQ(taken.body["connections"]["conn_b"], free_one.body["connections"]["conn_free"]) << taken.raw;
  EXPECT_EQ(taken.body["connections"].size(), 1u) << taken.raw;
  // Searches the raw answer, so B's name would be found in any field, an error text included.
  EXPECT_EQ(taken.raw.find("B's server"), std::string::npos) << taken.raw;

  EXPECT_EQ(call(b_, "GET", "/api/deploy/connections", nullptr, token_b_).body["connections"], b_view);
  json a_view = call(b_, "GET", "/api/deploy/connections", nullptr, token_a_).body["connections"];
  ASSERT_EQ(a_view.size(), 1u) << a_view;
  EXPECT_EQ(a_view["conn_b"]["host"], "198.51.100.1");
  // A sent no password. True here would mean that A's record had picked up the one B stored under
  // the same id.
  EXPECT_FALSE(a_view["conn_b"]["hasPassword"]);
  // The password must not appear in the connections file as plain text.
  EXPECT_EQ(read_file(b_.dir() / "deploy_data" / "profiles" / "deploy-connections.json").find("b-ssh-pass"),
            std::string::npos);

  // A removes its own conn_b: B's stays.
  ASSERT_EQ(call(b_, "POST", "/api/deploy/connections", json::object(), token_a_).status, 200);
  EXPECT_TRUE(call(b_, "GET", "/api/deploy/connections", nullptr, token_a_).body["connections"].empty());
  EXPECT_EQ(call(b_, "GET", "/api/deploy/connections", nullptr, token_b_).body["connections"], b_view);
}

// A connection sent without an id (the empty key) gets one from the server: random, never the name,
// and each organisation's new connection its own. A later save under that id updates the record,
// and the other organisation's save under that id makes its own record, never touching the first.
TEST_F(SelfHostProfiles, ConnectionsSentWithoutAnIdGetAServerMadeId) {
  auto add = [&](const std::string& token, const json& map) {
    return call(b_, "POST", "/api/deploy/connections", map, token);
  };
  Reply a_saved = add(token_a_, {{"", {{"name", "edge"}, {"host", "203.0.113.5"}, {"password", "a-ssh-pass"}}}});
  ASSERT_EQ(a_saved.status, 200) << a_saved.raw;
  // Uses the same name as A's connection, so an id derived from the name would collide and fail
  // the inequality below.
  Reply b_saved = add(token_b_, {{"", {{"name", "edge"}, {"host", "203.0.113.6"}}}});
  ASSERT_EQ(b_saved.status, 200) << b_saved.raw;
  // value() gives an empty string when the answer has no id, and that fails the pattern check
  // instead of throwing.
  const std::string a_id = a_saved.body.value("id", "");
  const std::string b_id = b_saved.body.value("id", "");
  // "conn_" and 32 lowercase hex digits, 37 characters in all; regex_match has to cover the whole
  // string.
  const std::regex form("conn_[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(a_id, form)) << a_id;
  EXPECT_TRUE(std::regex_match(b_id, form)) << b_id;
  EXPECT_NE(a_id, b_id);
  json a_view = a_saved.body["connections"];
  ASSERT_EQ(a_view.size(), 1u) << a_view;
  EXPECT_EQ(a_view[a_id]["id"], a_id);
  EXPECT_EQ(a_view[a_id]["name"], "edge");
  EXPECT_TRUE(a_view[a_id]["hasPassword"]);
  // The empty key is a request for an id and must not remain as an entry of its own.
  EXPECT_FALSE(a_view.contains(""));
  EXPECT_EQ(b_saved.body["connections"].size(), 1u);

  // The UI's next save names the made id and adds another new one: the first is kept, secret and all.
  Reply again = add(token_a_, {{a_id, {{"id", a_id}, {"name", "edge renamed"}}}, {"", {{"name", "second"}}}});
  ASSERT_EQ(again.status, 200) << again.raw;
  const std::string second = again.body.value("id", "");
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  // The answer's id belongs to the record sent under the empty key, not to the one that was
  // renamed.
  EXPECT_NE(second, a_id);
  json view = again.body["connections"];
  EXPECT_EQ(view.size(), 2u) << view;
  EXPECT_EQ(view[a_id]["name"], "edge renamed");
  EXPECT_TRUE(view[a_id]["hasPassword"]);
  EXPECT_EQ(view[second]["name"], "second");

  // A save that names only chosen ids answers no made id.
  Reply named = add(token_b_, {{b_id, {{"name", "edge"}}}});
  ASSERT_EQ(named.status, 200) << named.raw;
  EXPECT_FALSE(named.body.contains("id")) << named.raw;
  // B naming A's made id saves B's own record under it; A's is untouched.
  Reply other = add(token_b_, {{b_id, {{"name", "edge"}}}, {a_id, {{"name", "mine"}}}});
  EXPECT_EQ(other.status, 200) << other.raw;
  EXPECT_EQ(other.body["connections"][a_id]["name"], "mine");
  // Reads A's state through a save: naming both ids keeps both records, and the empty objects
  // change none of their fields.
  json a_after = add(token_a_, {{a_id, json::object()}, {second, json::object()}}).body["connections"];
  EXPECT_EQ(a_after[a_id]["name"], "edge renamed");
  EXPECT_TRUE(a_after[a_id]["hasPassword"]);
}

}  // namespace
}  // namespace zom::deploy
