// The release-notes routes through App::handle on a real registry file: answers and status codes of
// each route, the limits on text, and sign-in in self-host mode.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include "services/org_module_testing.h"
#include "services/projects/registry.h"
#include "support/testing.h"

namespace zom::release_notes {
// Each test sends HTTP requests to the module declared here and checks the replies and what the
// registry holds afterwards. The fixture mounts the module and saves a project p1, and call()
// turns a method, path, body and optional token into a status and parsed body. Steps within a test
// depend on their order, because the id of the first added note is used by the later edits and
// deletes. The self-host fixture repeats that setup in the other mode, then saves p1 with an
// organisation.
FeatureModule module();

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct Reply {
  int status = 0;
  json body;
};

class ReleaseNoteRoutes : public module_testing::OrgModuleTest {
 protected:
  // The default argument lets TEST_F construct the fixture without arguments. The flag is captured
  // by value, so the lambda does not depend on the parameter's lifetime.
  explicit ReleaseNoteRoutes(bool self_host = false)
      : OrgModuleTest(
            [self_host](Environment& env, const fs::path& tmp) {
              if (self_host) env.mode = "self-host";
              env.settings_dir = tmp.string();
            },
            [](Paths& paths, const fs::path& tmp) { paths.deploy_data = tmp / "deploy"; }) {}
  void SetUp() override {
    mount(module(), "release-note-routes-secret-0123456789");
    projects::save_projects(services.projects, json::array({{{"id", "p1"}, {"name", "Shop"}}}));
  }
  Reply call(const std::string& method, const std::string& path, const json& body = nullptr,
             const std::string& tok = "") {
    http::Response res = request(method, "/api/projects" + path, body, tok);
    // With exceptions off, a body that is not JSON becomes a discarded value, so the status can
    // still be checked.
    return {res.status, json::parse(res.body, nullptr, false)};
  }
  // Takes "error" first, then "detail", then an empty string. The body must be a JSON object,
  // since value() throws on other types.
  static std::string detail(const Reply& r) { return r.body.value("error", r.body.value("detail", "")); }
};

TEST_F(ReleaseNoteRoutes, EachRouteAnswersItsEntryOrItsRefusal) {
  // Objects of ordered_json compare in key order, so this fixes the order of the answer's keys
  // too.
  EXPECT_EQ(call("GET", "/p1/release-notes").body,
            json({{"status", "ok"}, {"entries", json::array()}, {"public", false}}));
  Reply added = call("POST", "/p1/release-notes", json{{"version", "1.0.0"}, {"notes", "First"}});
  // Stops here on failure, because reading the id from a reply without an entry would throw.
  ASSERT_EQ(added.status, 200) << added.body.dump();
  std::string id = added.body["entry"]["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(added.body["entry"]["date"].get<std::string>().back(), 'Z');

  struct Case {
    std::string method, path;
    json body;
    int status;
    // Empty when only the status is compared.
    std::string message;
  };
  // The 422 cases fail the body schema; the 400 and 404 cases pass it and are refused by the
  // operation. A body with only version "1.0.1" gets title and notes as "" from the schema, then
  // fails with 400. An unknown project gives 404 except on POST, where add_note turns NotFound
  // into 400.
  const std::vector<Case> cases = {
      {"POST", "/p1/release-notes", json{{"version", "1.0.1"}}, 400, "title or notes is required"},
      {"POST", "/p1/release-notes", json{{"version", "  "}, {"title", "t"}}, 400, "version is required"},
      {"POST", "/x/release-notes", json{{"version", "1"}, {"title", "t"}}, 400, "Project not found: x"},
      {"PUT", "/x/release-notes/" + id, json{{"title", "t"}}, 404, "Project not found: x"},
      {"DELETE", "/x/release-notes/" + id, nullptr, 404, "Project not found: x"},
      {"PUT", "/x/release-notes-public", json{{"public", true}}, 404, "Project not found: x"},
      {"PUT", "/p1/release-notes/none", json{{"title", "t"}}, 404, "Release note not found: none"},
      {"POST", "/p1/release-notes", json{{"version", std::string(65, '1')}, {"title", "t"}}, 422, ""},
      {"POST", "/p1/release-notes", json{{"version", "1"}, {"notes", "a\u0007b"}}, 422, ""},
      {"PUT", "/p1/release-notes/" + id, json{{"title", std::string(256, 't')}}, 422, ""},
      {"PUT", "/p1/release-notes-public", json::object(), 422, ""},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(detail(r), c.message) << c.method << " " << c.path;
    }
  }

  // Only the title is sent, so version and notes must keep the values from the first POST.
  Reply edited = call("PUT", "/p1/release-notes/" + id, json{{"title", "Launch"}});
  EXPECT_EQ(edited.body["entry"]["version"], "1.0.0");
  EXPECT_EQ(edited.body["entry"]["notes"], "First");
  EXPECT_TRUE(edited.body["entry"].contains("updated_at"));
  EXPECT_EQ(call("PUT", "/p1/release-notes-public", json{{"public", true}}).body,
            json({{"status", "ok"}, {"public", true}}));
  EXPECT_EQ(call("GET", "/p1/release-notes").body["public"], true);
  EXPECT_EQ(call("DELETE", "/p1/release-notes/" + id).body, json({{"status", "ok"}}));
  Reply twice = call("DELETE", "/p1/release-notes/" + id);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(detail(twice), "Release note not found: " + id);
  // Listing an unknown project is not an error: it answers like a project without notes.
  EXPECT_EQ(call("GET", "/x/release-notes").body,
            json({{"status", "ok"}, {"entries", json::array()}, {"public", false}}));
}

class ReleaseNoteRoutesSelfHost : public ReleaseNoteRoutes {
 protected:
  ReleaseNoteRoutesSelfHost() : ReleaseNoteRoutes(true) {}
  void SetUp() override {
    // The base setup has to run first, as it mounts the module and prepares the services used
    // below.
    ReleaseNoteRoutes::SetUp();
    // p1 is a project of alice's organisation.
    projects::save_projects(services.projects, json::array({{{"id", "p1"}, {"name", "Shop"}, {"org_id", "org-a"}}}));
  }
};

TEST_F(ReleaseNoteRoutesSelfHost, ASignedInCallerIsRequired) {
  Reply unsigned_call = call("GET", "/p1/release-notes");
  EXPECT_EQ(unsigned_call.status, 401);
  EXPECT_EQ(detail(unsigned_call), "Sign in required.");
  EXPECT_EQ(call("POST", "/p1/release-notes", json{{"version", "1"}, {"title", "t"}}).status, 401);
  EXPECT_EQ(call("POST", "/p1/release-notes", json{{"version", "1"}, {"title", "t"}}, token(alice)).status, 200);
  // One entry shows that the POST refused with 401 stored nothing.
  EXPECT_EQ(call("GET", "/p1/release-notes", nullptr, token(alice)).body["entries"].size(), 1u);
}

// Another organisation's member, administrator or not, reaches none of alice's notes: each route answers
// exactly as for a project id that names no project, and the record stays as it was.
TEST_F(ReleaseNoteRoutesSelfHost, AnotherOrganisationsProjectAnswersAsAnUnknownOne) {
  Reply added = call("POST", "/p1/release-notes", json{{"version", "1.0"}, {"title", "Launch"}}, token(alice));
  ASSERT_EQ(added.status, 200) << added.body.dump();
  // Published first, so that the other caller's attempt to set false would show as a change.
  ASSERT_EQ(call("PUT", "/p1/release-notes-public", json{{"public", true}}, token(alice)).status, 200);
  const std::string note = added.body["entry"]["id"];
  // Taken after alice's last write, so any later difference comes from the calls in the loop.
  const std::string before = testing_support::read_file(services.projects.file());

  struct Case {
    std::string method, path;
    json body;
  };
  const std::vector<Case> cases = {
      {"GET", "/{p}/release-notes", nullptr},
      {"POST", "/{p}/release-notes", json{{"version", "2.0"}, {"title", "Mine"}}},
      {"PUT", "/{p}/release-notes/" + note, json{{"title", "Changed"}}},
      {"DELETE", "/{p}/release-notes/" + note, nullptr},
      {"PUT", "/{p}/release-notes-public", json{{"public", false}}},
  };
  // Replaces the three characters "{p}" after the slash: "/{p}/release-notes" with "p9" becomes
  // "/p9/release-notes". The path is a copy, so the case can be reused.
  auto at = [](std::string path, const std::string& project) { return path.replace(1, 3, project); };
  for (const std::string& tok : {token(bob), admin_token(bob)}) {
    for (const auto& c : cases) {
      Reply foreign = call(c.method, at(c.path, "p1"), c.body, tok);
      Reply unknown = call(c.method, at(c.path, "p9"), c.body, tok);
      EXPECT_EQ(foreign.status, unknown.status) << c.method << " " << c.path;
      // A listing answers 200 even for an unknown project, so whole bodies are compared; p1's
      // entries or published flag would make them differ.
      if (foreign.status == 200) {
        EXPECT_EQ(foreign.body, unknown.body) << c.method << " " << c.path;
        continue;
      }
      std::string text = detail(foreign);
      // The message may name the requested project, so "Project not found: p1" becomes "Project
      // not found: p9" before comparing.
      if (auto i = text.find("p1"); i != std::string::npos) text.replace(i, 2, "p9");
      EXPECT_EQ(text, detail(unknown)) << c.method << " " << c.path;
      // Two missing messages would also be equal, so the text must not be empty.
      EXPECT_FALSE(text.empty());
    }
  }
  EXPECT_EQ(testing_support::read_file(services.projects.file()), before);
  EXPECT_EQ(call("GET", "/p1/release-notes", nullptr, token(alice)).body["public"], true);
}

}  // namespace
}  // namespace zom::release_notes
