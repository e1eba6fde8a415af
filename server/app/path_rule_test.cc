// Every route that takes a path, against the one path rule from outside: absolute paths outside the
// allowed folders, "..", a link leading out and a system folder are refused with the route's own
// answer, and nothing is written; in local mode the routes keep their freedom elsewhere.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::TempDir;

void make_pdf(const fs::path& dir) {
  auto made = testing_support::run_shell("/usr/bin/python3 " + std::string(std::getenv("TESSARYN_SOURCE_DIR")) +
                                         "/server/features/pdf_tools_api/make_fixture_pdfs.py " + dir.string());
  ASSERT_EQ(made.status, 0) << made.out;
}

// A name no run before used, in a system folder.
std::string system_target(const char* suffix) {
  return "/etc/tessaryn-path-rule-" + std::to_string(::getpid()) + suffix;
}

struct Case {
  const char* what;
  std::function<JsonAnswer()> call;
  int status;
  std::string message;          // the route's own text
  std::vector<fs::path> never;  // must not exist afterwards
  bool error_shape = false;     // the route answers the common error body {"error", ...} (else {"status", "message"})
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    JsonAnswer a = c.call();
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    if (c.error_shape) {
      EXPECT_EQ(a.body["error"], c.message) << c.what;
    } else {
      EXPECT_EQ(a.body, json({{"status", "error"}, {"message", c.message}})) << c.what;
    }
    for (const auto& p : c.never) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << c.what << ": " << p;
  }
}

TEST(PathRule, LocalModeNeverWritesIntoSystemFoldersNorTakesTheWholeMachine) {
  TempDir tmp;
  make_pdf(tmp.path());
  fs::create_directories(tmp / "project/docs");
  fs::create_directory_symlink("/etc", tmp / "to-etc");
  Backend b(BackendOptions{});
  JsonCaller c{&b, ""};
  auto convert = [&](const std::string& out) {
    return [&, out] {
      return c.post("/api/pdf-tools/convert-to-text",
                    {{"pdf_path", (tmp / "text.pdf").string()}, {"output_path", out}});
    };
  };
  auto docs = [&](const std::string& route, json body) { return [&, route, body] { return c.post(route, body); }; };
  const std::string up = (tmp / "a/../../../../../../../..").string();
  run_cases({
      {"PDF output, absolute in /etc",
       convert(system_target(".txt")),
       403,
       "Output path is inside a system folder",
       {system_target(".txt")}},
      {"PDF output, .. into /etc",
       convert(up + system_target("-up.txt")),
       403,
       "Output path is inside a system folder",
       {system_target("-up.txt")}},
      {"PDF output, a link to /etc",
       convert((tmp / "to-etc").string() + "/tessaryn-path-rule-link.txt"),
       403,
       "Output path is inside a system folder",
       {"/etc/tessaryn-path-rule-link.txt"}},
      {"PDF output, /proc", convert("/proc/tessaryn.txt"), 403, "Output path is inside a system folder", {}},
      {"docs read, the root folder",
       docs("/api/docs/read", {{"project_folder", "/"}, {"docs_dir", "."}, {"file_path", "etc/hostname"}}),
       403,
       "Project folder is the root of the file system",
       {}},
      {"docs read, .. to the root",
       docs("/api/docs/read", {{"project_folder", up}, {"docs_dir", "."}, {"file_path", "etc/hostname"}}),
       403,
       "Project folder is the root of the file system",
       {}},
      {"docs save, /etc",
       docs("/api/docs/save",
            {{"project_folder", "/etc"}, {"docs_dir", "."}, {"file_path", "tessaryn-path-rule.md"}, {"content", "x"}}),
       403,
       "Project folder is inside a system folder",
       {"/etc/tessaryn-path-rule.md"}},
      {"docs save, a link to /etc",
       docs("/api/docs/save", {{"project_folder", (tmp / "to-etc").string()},
                               {"docs_dir", "."},
                               {"file_path", "tessaryn-path-rule-2.md"},
                               {"content", "x"}}),
       403,
       "Project folder is inside a system folder",
       {"/etc/tessaryn-path-rule-2.md"}},
      {"docs save, docs folder led out by ..",
       docs("/api/docs/save", {{"project_folder", (tmp / "project").string()},
                               {"docs_dir", "../.."},
                               {"file_path", "x.md"},
                               {"content", "x"}}),
       400,
       "Invalid path",
       {tmp / "x.md"}},
      {"scaffold into /etc",
       docs("/api/deploy/scaffold-zom", {{"project_folder", system_target("-app")}, {"project_name", "x"}}),
       403,
       "Project folder is inside a system folder",
       {system_target("-app")},
       true},
      {"scaffold through a link to /etc",
       docs("/api/deploy/scaffold-zom",
            {{"project_folder", (tmp / "to-etc").string() + "/tessaryn-path-rule-app"}, {"project_name", "x"}}),
       403,
       "Project folder is inside a system folder",
       {"/etc/tessaryn-path-rule-app"},
       true},
      {"launcher into /usr",
       docs("/api/deploy/local-launcher/generate", {{"project_folder", "/usr/local"}, {"start_command", "npm start"}}),
       403,
       "Project folder is inside a system folder",
       {},
       true},
      {"git in the root folder",
       docs("/api/git/status", {{"folder", "/"}}),
       403,
       "Project folder is the root of the file system",
       {},
       true},
      {"git in /etc",
       docs("/api/git/status", {{"folder", "/etc"}}),
       403,
       "Project folder is inside a system folder",
       {},
       true},
      {"the Firebase tool in /etc",
       [&] { return c.get("/api/firebase/check?folder=/etc"); },
       403,
       "Project folder is inside a system folder",
       {},
       true},
      {"database snapshot of the root",
       docs("/api/deploy/database/snapshot", {{"project_folder", "/"}}),
       403,
       "Project folder is the root of the file system",
       {},
       true},
  });
  // A folder picker still browses the whole machine.
  EXPECT_EQ(c.post("/api/deploy/browse-folders", {{"path", "/"}}).status, 200);
  // Elsewhere the routes keep their freedom.
  JsonAnswer ok = convert((tmp / "project/out.txt").string())();
  EXPECT_EQ(ok.status, 200) << ok.raw;
  JsonAnswer saved = c.post("/api/docs/save",
                            {{"project_folder", (tmp / "project").string()}, {"file_path", "a.md"}, {"content", "x"}});
  EXPECT_EQ(saved.status, 200) << saved.raw;
}

TEST(PathRule, SelfHostKeepsEveryPathInsideTheAllowedRoots) {
  TempDir allowed, elsewhere;
  make_pdf(allowed.path());
  fs::create_directories(allowed / "project/docs");
  fs::create_directories(elsewhere / "docs");
  fs::create_directory_symlink(elsewhere.path(), allowed / "project/out");
  BackendOptions o;
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = allowed.path().string();
  Backend b(o);
  JsonCaller c{&b, testing_support::sign_up_and_sign_in(b, "ann@a.example")};
  const std::string refusal = "Project folder is outside the allowed project roots";
  auto convert = [&](const fs::path& pdf, const fs::path& out) {
    return [&, pdf, out] {
      return c.post("/api/pdf-tools/convert-to-text", {{"pdf_path", pdf.string()}, {"output_path", out.string()}});
    };
  };
  auto docs = [&](const std::string& route, json body) { return [&, route, body] { return c.post(route, body); }; };
  run_cases({
      {"PDF output, absolute elsewhere",
       convert(allowed / "text.pdf", elsewhere / "a.txt"),
       403,
       refusal,
       {elsewhere / "a.txt"}},
      {"PDF output, ..",
       convert(allowed / "text.pdf", allowed / ".." / elsewhere.path().filename() / "b.txt"),
       403,
       refusal,
       {elsewhere / "b.txt"}},
      {"PDF output, a link out",
       convert(allowed / "text.pdf", allowed / "project/out/c.txt"),
       403,
       refusal,
       {elsewhere / "c.txt"}},
      {"PDF output, /etc",
       convert(allowed / "text.pdf", system_target("-sh.txt")),
       403,
       refusal,
       {system_target("-sh.txt")}},
      {"docs save, elsewhere",
       docs("/api/docs/save", {{"project_folder", elsewhere.path().string()}, {"file_path", "d.md"}, {"content", "x"}}),
       403,
       refusal,
       {elsewhere / "docs/d.md"}},
      {"docs save, a link out",
       docs("/api/docs/save",
            {{"project_folder", (allowed / "project/out").string()}, {"file_path", "e.md"}, {"content", "x"}}),
       403,
       refusal,
       {elsewhere / "docs/e.md"}},
      {"docs read, the root folder",
       docs("/api/docs/read", {{"project_folder", "/"}, {"docs_dir", "."}, {"file_path", "etc/hostname"}}),
       403,
       refusal,
       {}},
  });
}

}  // namespace
}  // namespace zom
