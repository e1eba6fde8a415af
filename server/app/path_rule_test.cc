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

// Fills dir by running the fixture script through the shell; the conversion cases later read
// text.pdf from there. TESSARYN_SOURCE_DIR must be set in the environment, because the script's
// path is built from it.
void make_pdf(const fs::path& dir) {
  auto made = testing_support::run_shell("/usr/bin/python3 " + std::string(std::getenv("TESSARYN_SOURCE_DIR")) +
                                         "/server/features/pdf_tools_api/make_fixture_pdfs.py " + dir.string());
  // ASSERT_EQ leaves the enclosing function on failure, so it needs a helper that returns void.
  // The script's output is added to the message.
  ASSERT_EQ(made.status, 0) << made.out;
}

// A name no run before used, in a system folder.
std::string system_target(const char* suffix) {
  // With process id 4711 and suffix ".txt" this gives /etc/tessaryn-path-rule-4711.txt. The same
  // suffix yields the same path for the whole process, so a case can call this once for the
  // request and again for the file that must not exist.
  return "/etc/tessaryn-path-rule-" + std::to_string(::getpid()) + suffix;
}

// A plugin that works in the project folder of its context and leaves a file there.
void make_writer_plugin(const fs::path& plugins) {
  fs::create_directories(plugins / "writer");
  testing_support::write_file(plugins / "writer/plugin.json",
                              R"({"id": "writer", "script": "run.sh", "runtime": "sh", "context": true})");
  // The script writes to a relative name, so the place where the file turns up shows which working
  // folder the script ran in. The plugin cases look for exactly this name.
  testing_support::write_file(plugins / "writer/run.sh", "echo out > tessaryn-plugin-output.txt\n");
}

// Registers the projects (id -> folder) as the caller's; the registry's answer.
JsonAnswer register_projects(const JsonCaller& c, const std::vector<std::pair<std::string, fs::path>>& folders) {
  // Starts as an explicit array so that an empty list of folders is sent as [] and not as null.
  // The id also serves as name and slug, and the export cases refer to a project by this id.
  json list = json::array();
  for (const auto& [id, folder] : folders)
    list.push_back({{"id", id}, {"name", id}, {"slug", id}, {"projectFolder", folder.string()}});
  return c.post("/api/mcp/projects", {{"projects", list}});
}

// The id of a chunk the caller reads (with the knowledge node down, a factory chunk).
std::string a_chunk(const JsonCaller& c) {
  // Uses EXPECT and not ASSERT because the function returns a value, and ASSERT only works in void
  // functions. With no chunks the failure is recorded, an empty id is returned and the test
  // carries on.
  JsonAnswer list = c.get("/api/chunks");
  EXPECT_EQ(list.status, 200) << list.raw;
  EXPECT_FALSE(list.body["chunks"].empty()) << list.raw;
  return list.body["chunks"].empty() ? "" : list.body["chunks"][0]["id"].get<std::string>();
}

// One request and the outcome it must have. The tables are written as aggregates, so the order of
// the fields matters, and error_shape can be left out when the route answers with status and
// message.
struct Case {
  const char* what;
  // The request is held back as a callable: building the table sends nothing, and run_cases fires
  // the calls one by one in table order.
  std::function<JsonAnswer()> call;
  int status;
  std::string message;          // the route's own text
  std::vector<fs::path> never;  // must not exist afterwards
  bool error_shape = false;     // the route answers the common error body {"error", ...} (else {"status", "message"})
};

// Sends each case's request, then checks status, body and the file system. The checks are EXPECTs,
// so one failing case does not hide the ones after it, and c.what in each message tells which case
// failed.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    JsonAnswer a = c.call();
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    if (c.error_shape) {
      // Only the "error" key is compared here, so this body may carry further fields. The other
      // shape below is compared as a whole, and an extra field there fails the case.
      EXPECT_EQ(a.body["error"], c.message) << c.what;
    } else {
      EXPECT_EQ(a.body, json({{"status", "error"}, {"message", c.message}})) << c.what;
    }
    // symlink_status does not follow a link in the last position, so even a dangling link left at
    // the path counts as something written.
    for (const auto& p : c.never) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << c.what << ": " << p;
  }
}

// Runs the backend without setting TESSARYN_MODE. Refusals come first, and requests to ordinary
// folders follow that must succeed; without those, a route that refused everything would pass too.
TEST(PathRule, LocalModeNeverWritesIntoSystemFoldersNorTakesTheWholeMachine) {
  TempDir tmp;
  make_pdf(tmp.path());
  fs::create_directories(tmp / "project/docs");
  // The link sits in the temporary folder, so a path through it looks harmless as text. Only
  // resolving the link shows that it ends in /etc.
  fs::create_directory_symlink("/etc", tmp / "to-etc");
  fs::create_directories(tmp / "elsewhere");
  // A link inside the project that leads to a sibling folder. The export cases use it to leave the
  // project without any ".." in the path.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "project/out");
  make_writer_plugin(tmp / "plugins");
  // The environment has to be filled in before the Backend is built from these options.
  BackendOptions o;
  o.env["TESSARYN_PLUGINS_DIR"] = (tmp / "plugins").string();
  Backend b(o);
  JsonCaller c{&b, ""};
  // Registered projects: one in a system folder, one reached through a link into /etc, one of the user's.
  const fs::path etc_project = system_target("-project"), linked_project = tmp / "to-etc/tessaryn-path-rule-linked";
  JsonAnswer registered =
      register_projects(c, {{"etc", etc_project}, {"linked", linked_project}, {"shop", tmp / "project"}});
  // Registration must accept all three folders, even the two that end in /etc. The refusals
  // further down therefore come from the export routes and not from the registry.
  ASSERT_EQ(registered.status, 200) << registered.raw;
  const std::string chunk = a_chunk(c);
  // Builds a deferred export request. The id depends on the route: the chunk read above for
  // /api/chunks/export, the entry kb-seed-one otherwise. The inner lambda copies the arguments
  // because they are gone once exporting returns, while the caller c outlives every call and is
  // taken by reference.
  auto exporting = [&](const char* route, const char* ids, const std::string& project, const std::string& dest) {
    const std::string id = std::string(route) == "/api/chunks/export" ? chunk : "kb-seed-one";
    return [&, route, ids, project, dest, id] {
      return c.post(route, {{ids, {id}}, {"project_id", project}, {"dest_file", dest}});
    };
  };
  // The captured body is const inside the lambda, so it is copied into request before plugin_id is
  // added. The cases then pass only the fields they are about.
  auto plugin = [&](json body) {
    return [&, body] {
      json request = body;
      request["plugin_id"] = "writer";
      return c.post("/api/plugins/run", request);
    };
  };
  // The input is the fixture PDF in each conversion, so make_pdf must have run; only the output
  // path varies.
  auto convert = [&](const std::string& out) {
    return [&, out] {
      return c.post("/api/pdf-tools/convert-to-text",
                    {{"pdf_path", (tmp / "text.pdf").string()}, {"output_path", out}});
    };
  };
  auto docs = [&](const std::string& route, json body) { return [&, route, body] { return c.post(route, body); }; };
  // Climbs to the root from the temporary folder. For /tmp/x, "a/.." cancels out, two more ".."
  // reach / and the remaining ones stay there, since the parent of the root is the root. Cases
  // append "/etc..." as a string, because joining an absolute path with the path operator would
  // replace the left side.
  const std::string up = (tmp / "a/../../../../../../../..").string();
  // The status shows which check answered: 403 when the output path or the project folder itself
  // lies in a forbidden place, 400 with "Invalid path" when the project folder is acceptable but
  // the path below it leads out.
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
  // The exports into a registered project's folder: knowledge answers the common error body, chunks
  // {"status", "message"}.
  struct Export {
    const char* route;
    // The JSON key under which the route expects its list of ids; the two routes name it
    // differently.
    const char* ids;
    bool error_shape;
  };
  for (const Export& e : {Export{"/api/knowledge/export-to-project", "entry_ids", true},
                          Export{"/api/chunks/export", "chunk_ids", false}}) {
    // Both routes run through cases with the same descriptions, so the trace adds the route to
    // each failure message.
    SCOPED_TRACE(e.route);
    // For "etc" and "linked" the registered folder itself is refused with 403, and the folder must
    // not even have been created. For "shop" the folder is fine and dest_file is refused with 400:
    // "../up.md" from tmp/project would land in tmp/up.md, and "out/linked.md" would follow the
    // link to tmp/elsewhere/linked.md. Those landing places are what each case checks.
    run_cases({
        {"export into a project in /etc",
         exporting(e.route, e.ids, "etc", ".tessaryn/chunks.md"),
         403,
         "Project folder is inside a system folder",
         {etc_project},
         e.error_shape},
        {"export into a project reached through a link to /etc",
         exporting(e.route, e.ids, "linked", "chunks.md"),
         403,
         "Project folder is inside a system folder",
         {"/etc/tessaryn-path-rule-linked"},
         e.error_shape},
        {"export to an absolute path",
         exporting(e.route, e.ids, "shop", (tmp / "elsewhere/abs.md").string()),
         400,
         "Invalid path",
         {tmp / "elsewhere/abs.md"},
         e.error_shape},
        {"export by .. out of the project",
         exporting(e.route, e.ids, "shop", "../up.md"),
         400,
         "Invalid path",
         {tmp / "up.md"},
         e.error_shape},
        {"export through a link out of the project",
         exporting(e.route, e.ids, "shop", "out/linked.md"),
         400,
         "Invalid path",
         {tmp / "elsewhere/linked.md"},
         e.error_shape},
        {"export into /etc by an absolute path",
         exporting(e.route, e.ids, "shop", system_target("-export.md")),
         400,
         "Invalid path",
         {system_target("-export.md")},
         e.error_shape},
    });
  }
  // The trailing () sends the request at once instead of deferring it. The notes folder was not
  // created by the test, so the export has to make it.
  JsonAnswer exported = exporting("/api/chunks/export", "chunk_ids", "shop", "notes/chunks.md")();
  EXPECT_EQ(exported.status, 200) << exported.raw;
  EXPECT_TRUE(fs::exists(tmp / "project/notes/chunks.md")) << "inside the project the export writes";

  // A plugin works (and writes) in the project folder of its context and gathers its outputs from its
  // session folder.
  const fs::path plugin_out = "tessaryn-plugin-output.txt";
  // The script's one action is to write its file, so a missing file shows that it did not run in
  // the refused folder. The session case names no project folder, and therefore looks in the
  // plugin's own folder instead.
  run_cases({
      {"plugin in /etc",
       plugin({{"project_context", {{"projectFolder", "/etc"}}}}),
       403,
       "Project folder is inside a system folder",
       {"/etc" / plugin_out},
       true},
      {"plugin in a folder reached through a link to /etc",
       plugin({{"project_context", {{"projectFolder", (tmp / "to-etc").string()}}}}),
       403,
       "Project folder is inside a system folder",
       {"/etc" / plugin_out},
       true},
      {"plugin in /etc reached by ..",
       plugin({{"project_context", {{"projectFolder", up + "/etc"}}}}),
       403,
       "Project folder is inside a system folder",
       {"/etc" / plugin_out},
       true},
      {"plugin in the root folder",
       plugin({{"project_context", {{"projectFolder", "/"}}}}),
       403,
       "Project folder is the root of the file system",
       {"/" / plugin_out},
       true},
      {"plugin session folder in /etc",
       plugin({{"session_dir", "/etc"}}),
       403,
       "Session folder is inside a system folder",
       {tmp / "plugins/writer" / plugin_out},
       true},
  });
  // The same plugin must run in an ordinary project folder and leave its file there. This proves
  // that the plugin works, so the missing files above are due to the refusals.
  JsonAnswer ran = plugin({{"project_context", {{"projectFolder", (tmp / "project").string()}}}})();
  EXPECT_EQ(ran.status, 200) << ran.raw;
  EXPECT_TRUE(fs::exists(tmp / "project" / plugin_out)) << "in the project folder the plugin writes";
  // A folder picker still browses the whole machine.
  EXPECT_EQ(c.post("/api/deploy/browse-folders", {{"path", "/"}}).status, 200);
  // Elsewhere the routes keep their freedom.
  JsonAnswer ok = convert((tmp / "project/out.txt").string())();
  EXPECT_EQ(ok.status, 200) << ok.raw;
  // No docs_dir is sent here, unlike in the refused saves above, so the route must also accept a
  // request without it.
  JsonAnswer saved = c.post("/api/docs/save",
                            {{"project_folder", (tmp / "project").string()}, {"file_path", "a.md"}, {"content", "x"}});
  EXPECT_EQ(saved.status, 200) << saved.raw;
}

// The same routes with a list of allowed roots. Here a path is refused for lying outside that
// list, so an ordinary temporary folder is off limits as well as /etc.
TEST(PathRule, SelfHostKeepsEveryPathInsideTheAllowedRoots) {
  // Two separate folders, of which only the first becomes an allowed root. The cases that go
  // through ".." and the name of elsewhere reach it only when both folders share a parent.
  TempDir allowed, elsewhere;
  make_pdf(allowed.path());
  fs::create_directories(allowed / "project/docs");
  // The docs folder exists outside the root too, so a refused save cannot be explained by a
  // missing folder.
  fs::create_directories(elsewhere / "docs");
  fs::create_directory_symlink(elsewhere.path(), allowed / "project/out");
  make_writer_plugin(allowed / "plugins");
  BackendOptions o;
  // Mode, roots and plugin folder must all be set before the Backend is built. The plugin folder
  // lies inside the single allowed root.
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = allowed.path().string();
  o.env["TESSARYN_PLUGINS_DIR"] = (allowed / "plugins").string();
  Backend b(o);
  JsonCaller c{&b, testing_support::sign_up_and_sign_in(b, "ann@a.example")};
  // The registry keeps what it is given: one project of the user's, one outside the roots, one whose
  // folder is a link leading out of them.
  JsonAnswer registered = register_projects(
      c, {{"shop", allowed / "project"}, {"far", elsewhere.path()}, {"linked", allowed / "project/out"}});
  // Folders outside the roots are accepted at registration, so each export has to check the folder
  // again when it is used.
  ASSERT_EQ(registered.status, 200) << registered.raw;
  const std::string chunk = a_chunk(c);
  // One text covers every 403 in this test. Even / and /etc get it, where local mode names the
  // root or a system folder instead.
  const std::string refusal = "Project folder is outside the allowed project roots";
  auto convert = [&](const fs::path& pdf, const fs::path& out) {
    return [&, pdf, out] {
      return c.post("/api/pdf-tools/convert-to-text", {{"pdf_path", pdf.string()}, {"output_path", out.string()}});
    };
  };
  auto docs = [&](const std::string& route, json body) { return [&, route, body] { return c.post(route, body); }; };
  // Each case checks the place where the path would really end: allowed/project/out/c.txt goes
  // through the link to elsewhere/c.txt, and the save through the same link would end in
  // elsewhere/docs/e.md.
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
  // The exports write only inside the registered project's folder.
  struct Export {
    const char* route;
    const char* ids;
    // A std::string and not a literal, because the chunk's id is only known once the backend has
    // been asked for it.
    std::string id;
    bool error_shape;
  };
  for (const Export& e : {Export{"/api/knowledge/export-to-project", "entry_ids", "kb-seed-one", true},
                          Export{"/api/chunks/export", "chunk_ids", chunk, false}}) {
    SCOPED_TRACE(e.route);
    // The project defaults to "shop", the one whose folder is really inside the root, so most
    // cases give only the destination. The route entry e is held by reference, which works because
    // run_cases sends the requests within the same turn of the loop.
    auto exporting = [&](const std::string& dest, const std::string& project = "shop") {
      return [&, dest, project] {
        return c.post(e.route, {{e.ids, {e.id}}, {"project_id", project}, {"dest_file", dest}});
      };
    };
    // "far" and "linked" fail on the project folder with 403, before dest_file matters. The "shop"
    // cases pass that check and fail on dest_file with 400. For "far" even the .tessaryn folder
    // must be missing, so a folder created ahead of the refusal would be noticed.
    run_cases({
        {"export into a registered project outside the roots",
         exporting(".tessaryn/chunks.md", "far"),
         403,
         refusal,
         {elsewhere / ".tessaryn"},
         e.error_shape},
        {"export into a registered project whose folder is a link out",
         exporting("chunks.md", "linked"),
         403,
         refusal,
         {elsewhere / "chunks.md"},
         e.error_shape},
        {"export to an absolute path elsewhere",
         exporting((elsewhere / "abs.md").string()),
         400,
         "Invalid path",
         {elsewhere / "abs.md"},
         e.error_shape},
        {"export by ..",
         exporting("../" + elsewhere.path().filename().string() + "/up.md"),
         400,
         "Invalid path",
         {elsewhere / "up.md"},
         e.error_shape},
        {"export through a link out",
         exporting("out/linked.md"),
         400,
         "Invalid path",
         {elsewhere / "linked.md"},
         e.error_shape},
        {"export into /etc",
         exporting(system_target("-sh.md")),
         400,
         "Invalid path",
         {system_target("-sh.md")},
         e.error_shape},
    });
  }
  // A plugin's project folder and session folder.
  auto plugin = [&](json body) {
    // Copies the body for the same reason as in the local test: a captured value cannot be changed
    // inside the lambda.
    return [&, body] {
      json request = body;
      request["plugin_id"] = "writer";
      return c.post("/api/plugins/run", request);
    };
  };
  // Kept relative so that joining it to a folder appends it; an absolute path would replace the
  // folder.
  const fs::path plugin_out = "tessaryn-plugin-output.txt";
  // The first four cases vary the project folder: directly outside, through the link, by ".." and
  // in /etc. The last one sends only a session folder outside the root and checks that the script
  // left nothing in the plugin's own folder.
  run_cases({
      {"plugin elsewhere",
       plugin({{"project_context", {{"projectFolder", elsewhere.path().string()}}}}),
       403,
       refusal,
       {elsewhere / plugin_out},
       true},
      {"plugin through a link out",
       plugin({{"project_context", {{"projectFolder", (allowed / "project/out").string()}}}}),
       403,
       refusal,
       {elsewhere / plugin_out},
       true},
      {"plugin by ..",
       plugin({{"project_context", {{"projectFolder", (allowed / ".." / elsewhere.path().filename()).string()}}}}),
       403,
       refusal,
       {elsewhere / plugin_out},
       true},
      {"plugin in /etc",
       plugin({{"project_context", {{"projectFolder", "/etc"}}}}),
       403,
       refusal,
       {"/etc" / plugin_out},
       true},
      {"plugin session folder elsewhere",
       plugin({{"session_dir", elsewhere.path().string()}}),
       403,
       refusal,
       {allowed / "plugins/writer" / plugin_out},
       true},
  });
}

}  // namespace
}  // namespace zom
