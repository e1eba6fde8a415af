// Project sharing from outside, against the built backend: tokens, collaborators, concurrent adds,
// and that neither the token nor a collaborator entry opens anything.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::workspace {
namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::JsonCaller;

// One backend and two accounts serve the whole suite, so what a test stores is still there for the
// next one. Each test makes its own project and checks only that.
class WorkspaceSharing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::BackendOptions o;
    o.config_yaml = testing_support::test_config_yaml();
    backend = new Backend(o);
    std::tie(ann, ann_id) = testing_support::new_account(*backend, "ann@example.com");
    std::tie(ben, ben_id) = testing_support::new_account(*backend, "ben@example.com");
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }
  // A failed creation is recorded with EXPECT because a fatal ASSERT needs a function returning
  // void. The test then goes on, with an empty id if the answer holds none.
  static std::string new_project(const JsonCaller& c, const json& body) {
    auto a = c.post("/workspace/projects", body);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("id", "");
  }

  static inline Backend* backend = nullptr;
  static inline JsonCaller ann, ben;
  static inline std::string ann_id, ben_id;
};

TEST_F(WorkspaceSharing, TokensAndCollaborators) {
  // A plain-text description survives every change under descriptionText.
  std::string p = new_project(ann, {{"name", "garden"}, {"description", "just words"}});
  // Token, state and collaborator routes all hang under this path. The steps below build on one
  // another, so their order matters.
  std::string base = "/workspace/projects/" + p + "/share";

  auto first = ann.post(base, json::object());
  auto second = ann.post(base, json::object());
  ASSERT_EQ(second.status, 200) << second.raw;
  std::string t1 = first.body.value("shareToken", ""), t2 = second.body.value("shareToken", "");
  // 32 random bytes in URL-safe base64 without padding: ten groups of three bytes give 40
  // characters and the last two bytes give 3.
  EXPECT_EQ(t1.size(), 43u);
  EXPECT_EQ(t2.size(), 43u);
  EXPECT_NE(t1, t2);
  // `npos` means that no character falls outside the alphabet; a '+', '/' or '=' would fail here.
  EXPECT_EQ(t2.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(second.body["shared"], true);
  auto info = ann.get(base);
  // The second token has replaced the first.
  EXPECT_EQ(info.body["shareToken"], t2);
  EXPECT_EQ(info.body["shared"], true);
  EXPECT_EQ(info.body["collaborators"], json::array());

  auto added = ann.post(base + "/collaborators", {{"email", " Pia@X.org "}});
  ASSERT_EQ(added.status, 200) << added.raw;
  EXPECT_EQ(added.body["success"], true);
  EXPECT_EQ(added.body["collaborator"]["email"], "pia@x.org");
  // The length of a UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(added.body["collaborator"]["id"].get<std::string>().size(), 36u);
  // 10 for the date, 1 for the separator, 8 for the time and 7 for the fraction with its point,
  // which leaves no room for a zone offset.
  EXPECT_EQ(added.body["collaborator"]["added_at"].get<std::string>().size(), 26u);  // microseconds

  struct Refusal {
    json body;
    std::string path;
    int status;
    std::string error;
  };
  // The first case relies on the entry for Pia added above. The null address is refused by the
  // body schema, hence 422 rather than the handler's 400.
  for (const auto& c : std::vector<Refusal>{
           {{{"email", "PIA@x.org"}}, base, 400, "Collaborator already added"},
           {{{"email", "   "}}, base, 400, "Email is required"},
           // The address is checked before the project is looked up.
           {{{"email", ""}}, "/workspace/projects/nope/share", 400, "Email is required"},
           {{{"email", "a@b.c"}}, "/workspace/projects/nope/share", 404, "Project not found"},
           {{{"email", nullptr}}, base, 422, "Validation failed"},
       }) {
    auto a = ann.post(c.path + "/collaborators", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.error(), c.error) << c.body.dump();
  }

  // Removal by address in another case, then by id.
  ann.post(base + "/collaborators", {{"email", "quinn@x.org"}});
  EXPECT_EQ(ann.del(base + "/collaborators/PIA@X.ORG").status, 200);
  auto left = ann.get(base).body["collaborators"];
  // Fatal, because the next lines read the first element.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["email"], "quinn@x.org");
  // The id comes from the listing and not from the add, so this also shows that the listing
  // carries a usable id.
  EXPECT_EQ(ann.del(base + "/collaborators/" + left[0]["id"].get<std::string>()).body["success"], true);
  EXPECT_EQ(ann.get(base).body["collaborators"], json::array());

  // Stopping removes token and collaborators.
  ann.post(base + "/collaborators", {{"email", "rae@x.org"}});
  EXPECT_EQ(ann.del(base).body, (json{{"shared", false}}));
  // The whole body is compared, so a leftover token, collaborator or additional member would fail.
  EXPECT_EQ(ann.get(base).body, (json{{"shareToken", nullptr}, {"collaborators", json::array()}, {"shared", false}}));

  // Without this flag the loop would pass silently if the project were missing from the listing.
  bool seen = false;
  for (const auto& row : ann.get("/workspace/projects").body) {
    if (row["id"] != p) continue;
    seen = true;
    // The description is itself JSON text inside the row, so it is searched as text; the match
    // depends on the space after the colon.
    EXPECT_NE(row["description"].get<std::string>().find("\"descriptionText\": \"just words\""), std::string::npos)
        << row.dump();
  }
  EXPECT_TRUE(seen);

  // A plain list is no project.
  auto plain = ann.post("/workspace/lists", {{"name", "plain"}});
  EXPECT_EQ(ann.post("/workspace/projects/" + plain.body.value("id", "") + "/share", json::object()).status, 404);
}

// Every add rewrites the whole metadata text. If two adds read the same state, the later write
// would drop the earlier entry although both answered 200.
TEST_F(WorkspaceSharing, ParallelAddsKeepEveryEntry) {
  std::string base = "/workspace/projects/" + new_project(ann, {{"name", "busy"}}) + "/share";
  std::vector<std::thread> threads;
  // Sized before the threads start and written at one index by each, so the slots need no lock.
  std::vector<int> statuses(20);
  // The counter is captured by value, since the loop goes on changing it while the threads run.
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      statuses[i] = ann.post(base + "/collaborators", {{"email", "p" + std::to_string(i) + "@x.org"}}).status;
    });
  // The statuses may be read only after every thread has ended.
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  auto all = ann.get(base).body["collaborators"];
  std::set<std::string> emails;
  for (const auto& c : all) emails.insert(c["email"].get<std::string>());
  // The first count catches lost entries, the second catches an address stored twice in place of
  // another.
  EXPECT_EQ(all.size(), 20u);
  EXPECT_EQ(emails.size(), 20u);
}

TEST_F(WorkspaceSharing, NeitherTokenNorCollaboratorOpensAnything) {
  std::string p = new_project(ann, {{"name", "private"}});
  std::string base = "/workspace/projects/" + p + "/share";
  std::string token = ann.post(base, json::object()).body.value("shareToken", "");
  // Fatal, because the refusals below prove nothing unless Ben really is a collaborator.
  ASSERT_EQ(ann.post(base + "/collaborators", {{"email", "ben@example.com"}}).status, 200);

  // Ben, a collaborator, works in his own workspace: Ann's project does not exist there, and he may
  // not name Ann's workspace.
  auto a = ben.get(base);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.error(), "Project not found");
  EXPECT_EQ(ben.post(base, json::object()).status, 404);
  // Naming Ann's workspace is refused as such with 403, while the same path in his own workspace
  // is merely not found.
  EXPECT_EQ(ben.as(ann_id).get(base).status, 403);

  // The share token is no sign-in credential.
  JsonCaller with_token{backend, token};
  // Refused even on the project the token was made for.
  EXPECT_EQ(with_token.get(base).status, 401);
  EXPECT_EQ(with_token.get("/workspace/projects").status, 401);
}

}  // namespace
}  // namespace zom::workspace
