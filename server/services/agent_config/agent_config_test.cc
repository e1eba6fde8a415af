// Agent configuration files written into project folders: the MCP entries of each platform with and
// without the proxy, what the writer must leave alone (other servers and keys, unparsable files,
// the user's choices and text, links out of the folder), the managed blocks and briefings, the
// registry lookup and the backfill summary.
#include "services/agent_config/agent_config.h"

#include <gtest/gtest.h>

#include <map>

#include "base/environment.h"
#include "base/local_time.h"
#include "base/log_capture_testing.h"
#include "base/paths.h"
#include "base/strings.h"
#include "services/agent_config/deploy_guidance.h"
#include "services/mcp_proxy/install.h"
#include "services/projects/registry.h"
#include "support/testing.h"

namespace zom::agent_config {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::read_file;
using testing_support::write_file;

// With the proxy available this address appears in none of the four MCP entries; the URL form
// takes it over once no launch command can be had.
constexpr const char* kUrl = "http://127.0.0.1:4321/mcp";
// The fixture sets no interpreter in env_, so this has to be the one the launch command settles on
// by itself. The .mcp.json expectation spells the same path out literally and has to change with
// it.
constexpr const char* kPython = "/usr/bin/python3";
const std::vector<std::string> kPlatformLabels = {"Claude Code", "Cursor", "VS Code", "Windsurf"};

// What a folder holds, links not followed: bytes (or a link's target) and modification times.
struct Item {
  std::string content;
  bool link = false;
  // Part of the equality, so rewriting a file with the very same bytes still makes two snapshots
  // differ. Links leave it at its default value.
  fs::file_time_type mtime;
  bool operator==(const Item&) const = default;
};
// Maps each path relative to `dir` to its Item. Directories get no entry of their own, so a newly
// made empty directory goes unnoticed.
std::map<std::string, Item> snapshot(const fs::path& dir) {
  std::map<std::string, Item> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    // Asked before is_regular_file, which looks through a link: the other way round, a link to a
    // file would be recorded as that file and its target path lost.
    if (it->is_symlink()) {
      out[rel] = {fs::read_symlink(it->path()).string(), true, {}};
    } else if (it->is_regular_file()) {
      out[rel] = {read_file(it->path()), false, fs::last_write_time(it->path())};
    }
  }
  return out;
}

// Also false for a null `list`, which iterates as empty; so a result key that is absent reads as
// "label not listed".
bool has(const json& list, const std::string& label) {
  for (const auto& v : list) {
    if (v == label) return true;
  }
  return false;
}

// Throws on text that is not JSON, which fails the calling test. Members keep the order of the
// file, so comparing dump() output checks their order as well as their values.
json file_json(const fs::path& p) { return json::parse(read_file(p)); }

// Fixture with a home folder, a project folder inside it and a folder outside it, all in one
// temporary workspace. The members initialise each other, so their order counts: ws_ gives base_,
// base_ gives home_, and env_ and folders_ are built from those paths. None is const; tests change
// folder_, env_ and folders_ and then call inject() again.
class AgentConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(folder_);
    fs::create_directories(outside_);
    // The script env_ names as the proxy's source has to exist before the launch command is asked
    // for on the next line; otherwise the tests would start without the proxy entries they expect.
    write_file(base_ / "src" / "mcp_proxy.py", "# the proxy\n");
    launch_.get(env_, folders_, true);
  }

  // Reads folder_, env_ and folders_ at the time of the call, so a test can aim the next run at
  // another folder just by assigning folder_.
  json inject(const InjectOptions& opts = {}) {
    return inject_agent_configs(launch_, env_, folders_, folder_.string(), kUrl, opts);
  }
  // Giving the slug and the name keeps the registry lookup out of the run. The domain stays unset,
  // which lets a test add one later and see the guidance change.
  InjectOptions named() { return {.project_slug = "my-app", .project_name = "My App"}; }

  // The home folder that "${HOME}" stands for is the context's: <workspace>/home (Paths::under).
  testing_support::Workspace ws_;
  mcp_proxy::LaunchCommand launch_;  // the test's own context's
  fs::path base_ = ws_.root();
  fs::path home_ = base_ / "home";
  // Lies below home_, so its path can be written as "${HOME}/..." in the shared file. The space in
  // it shows that the script path stays a single argument.
  fs::path support_ = home_ / "app support";
  fs::path folder_ = home_ / "projects" / "My App";
  // Created empty and meant to stay so: the link test checks that nothing lands here.
  fs::path outside_ = base_ / "outside";
  // The settings start-up reads: the shipped proxy script of the test, local mode.
  Environment env_ = [this] {
    Environment e;
    e.mcp_proxy_source = (base_ / "src" / "mcp_proxy.py").string();
    // Local mode has no check against allowed project roots. The approval and legacy tests depend
    // on that, as their folders sit directly under base_, outside the home folder.
    e.mode = "local";
    return e;
  }();
  // The backend's folders in the workspace, with the app-support folder of the test.
  Paths folders_ = [this] {
    Paths p = Paths::under(base_);
    // Set after Paths::under so that the proxy is installed into the test's own folder, whose path
    // the expected entries spell out.
    p.app_support = support_;
    return p;
  }();
};

// Runs the same folder twice, first with a working proxy and then without one, and compares dump()
// output so that the member order of each platform's form is fixed too.
TEST_F(AgentConfigTest, EntriesLaunchTheProxyOrFallBackToTheUrl) {
  std::string installed = (support_ / "mcp_proxy.py").string();
  json r = inject(named());
  for (const auto& label : kPlatformLabels) EXPECT_TRUE(has(r["written"], label)) << label;
  EXPECT_EQ(r["errors"], json::object());

  // The shared .mcp.json names no home folder; the others hold the absolute path.
  EXPECT_EQ(file_json(folder_ / ".mcp.json").dump(),
            json::parse(R"({"mcpServers": {"tessaryn": {"command": "/usr/bin/python3",
                "args": ["${HOME}/app support/mcp_proxy.py"]}}})")
                .dump());
  // The braces around `installed` make a JSON array of one string, the form "args" needs.
  json cursor = {{"command", kPython}, {"args", {installed}}};
  EXPECT_EQ(file_json(folder_ / ".cursor/mcp.json")["mcpServers"]["tessaryn"].dump(), cursor.dump());
  EXPECT_EQ(file_json(folder_ / ".windsurf/mcp.json")["mcpServers"]["tessaryn"].dump(), cursor.dump());
  // VS Code differs twice from the others: its servers sit under "servers", and its entry carries
  // a "type" after the command and arguments.
  EXPECT_EQ(file_json(folder_ / ".vscode/mcp.json")["servers"]["tessaryn"].dump(),
            json({{"command", kPython}, {"args", {installed}}, {"type", "stdio"}}).dump());
  EXPECT_EQ(server_entry(launch_, env_, folders_, kUrl).dump(), cursor.dump());
  EXPECT_EQ(read_file(folder_ / ".mcp.json").back(), '\n');

  // No app-support folder can be made (a regular file is in the way): the URL entries.
  write_file(base_ / "blocker", "");
  // A directory cannot be created below a regular file, so installing the proxy fails here
  // whatever rights the test runs with.
  folders_.app_support = base_ / "blocker" / "sub";
  // Asks the launch command again, now with the blocked folder, and stops the test if one still
  // comes back: all the checks below assume there is none.
  ASSERT_EQ(launch_.get(env_, folders_, true), std::nullopt);
  log::LogCapture logs;
  r = inject(named());
  // The files still hold the proxy entries of the first run, so "written" here means that an
  // existing entry was replaced by its URL form.
  for (const auto& label : kPlatformLabels) EXPECT_TRUE(has(r["written"], label)) << label;
  EXPECT_EQ(file_json(folder_ / ".mcp.json")["mcpServers"]["tessaryn"].dump(),
            json({{"type", "http"}, {"url", kUrl}}).dump());
  EXPECT_EQ(file_json(folder_ / ".cursor/mcp.json")["mcpServers"]["tessaryn"].dump(), json({{"url", kUrl}}).dump());
  EXPECT_EQ(file_json(folder_ / ".vscode/mcp.json")["servers"]["tessaryn"].dump(),
            json({{"url", kUrl}, {"type", "http"}}).dump());
  EXPECT_EQ(server_entry(launch_, env_, folders_, kUrl), json({{"url", kUrl}}));
  // At least one, not an exact number, because both the inject run and the direct server_entry
  // call above can log the warning.
  EXPECT_GE(logs.count(std::string("agent_config_writer: MCP proxy unavailable, falling back to ") + kUrl), 1);
}

// Prepares one file per platform, each with something that must survive, then injects twice: the
// first run changes Cursor and Windsurf and leaves the other two, the second must change nothing
// at all.
TEST_F(AgentConfigTest, KeepsWhatIsNotOursAndASecondRunWritesNothing) {
  write_file(folder_ / ".cursor/mcp.json", R"({"theme": "dark", "mcpServers": {"other": {"url": "https://o"}}})");
  // Narrows the file to mode 0600, which the rewrite has to carry over; the check further down
  // would catch a replacement file created with default rights.
  fs::permissions(folder_ / ".cursor/mcp.json", fs::perms::owner_read | fs::perms::owner_write);
  // A comment line makes this invalid as strict JSON although editors accept it. The writer cannot
  // merge into it without losing the comment, so it has to leave the bytes alone.
  const std::string commented = "// my servers\n{\"servers\": {}}\n";
  write_file(folder_ / ".vscode/mcp.json", commented);
  // An entry of ours with another order of keys is the same entry.
  write_file(
      folder_ / ".mcp.json",
      R"({"mcpServers": {"tessaryn": {"args": ["${HOME}/app support/mcp_proxy.py"], "command": "/usr/bin/python3"}}})");
  const std::string claude_before = read_file(folder_ / ".mcp.json");
  // An existing "tessaryn" keeps its place and gets the new value.
  write_file(folder_ / ".windsurf/mcp.json", R"({"mcpServers": {"tessaryn": {"url": "old"}, "z": {}}})");

  log::LogCapture logs;
  json r = inject(named());
  EXPECT_EQ(r["errors"], json::object());
  // A file that cannot be parsed counts as skipped and is logged; it does not appear in `errors`,
  // which stays empty.
  EXPECT_TRUE(has(r["skipped"], "VS Code"));
  EXPECT_TRUE(has(r["skipped"], "Claude Code"));
  EXPECT_TRUE(has(r["written"], "Cursor"));
  EXPECT_EQ(read_file(folder_ / ".vscode/mcp.json"), commented);
  EXPECT_EQ(read_file(folder_ / ".mcp.json"), claude_before);
  EXPECT_EQ(logs.count("agent_config_writer: " + (folder_ / ".vscode/mcp.json").string() +
                       " is not valid JSON; leaving it untouched"),
            1);

  json cursor = file_json(folder_ / ".cursor/mcp.json");
  std::vector<std::string> keys, servers, windsurf;
  for (const auto& [k, v] : cursor.items()) keys.push_back(k);
  for (const auto& [k, v] : cursor["mcpServers"].items()) servers.push_back(k);
  // Held in a variable because items() only refers to its json: called on the temporary that
  // file_json returns, it would outlive the object it walks.
  json windsurf_file = file_json(folder_ / ".windsurf/mcp.json");
  for (const auto& [k, v] : windsurf_file["mcpServers"].items()) windsurf.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "mcpServers"}));
  // A new entry goes behind the servers already there, while in the Windsurf file below the
  // existing "tessaryn" stays ahead of "z".
  EXPECT_EQ(servers, (std::vector<std::string>{"other", "tessaryn"}));
  EXPECT_EQ(windsurf, (std::vector<std::string>{"tessaryn", "z"}));
  EXPECT_EQ(cursor["mcpServers"]["other"], json({{"url", "https://o"}}));
  EXPECT_EQ(file_mode(folder_ / ".cursor/mcp.json"), 0600);

  // Taken after the first run, so it holds the finished files with their modification times.
  auto before = snapshot(folder_);
  r = inject(named());
  EXPECT_EQ(r["written"], json::array());
  EXPECT_EQ(r["errors"], json::object());
  for (const char* label :
       {"Claude Code", "Cursor", "VS Code", "Windsurf", "Claude Code approval", "Cursor deploy rule",
        "AGENTS.md Tessaryn section", "APP_BOOTSTRAP.md", "APP_FEATURES.md"}) {
    EXPECT_TRUE(has(r["skipped"], label)) << label;
  }
  // Bytes, links and modification times together: a second run that rewrote a file with equal
  // content would fail here even though its label said skipped.
  EXPECT_EQ(snapshot(folder_), before);
}

// An array under "mcpServers" is valid JSON but has no place for a named entry. Unlike an
// unparsable file, this is reported as an error under the platform's label, and the other
// platforms are still written.
TEST_F(AgentConfigTest, ARootKeyThatIsNoObjectFailsOnlyItsPlatform) {
  write_file(folder_ / ".windsurf/mcp.json", R"({"mcpServers": ["x"]})");
  log::LogCapture logs;
  json r = inject(named());
  ASSERT_TRUE(r["errors"].contains("Windsurf"));
  EXPECT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(read_file(folder_ / ".windsurf/mcp.json"), R"({"mcpServers": ["x"]})");
  EXPECT_TRUE(has(r["written"], "Cursor"));
  EXPECT_EQ(logs.count("agent_config_writer: failed to"), 1);
}

// Each row gives the .claude/settings.local.json found and what one run makes of it. A listing
// under disabledMcpjsonServers is a refusal and stays, with a label of its own;
// enableAllProjectMcpServers already covers the server, so nothing is added. A wrongly typed list
// is replaced by a proper one, but a root that is no object, or text that is no JSON, is left as
// it is.
TEST_F(AgentConfigTest, ClaudeCodeApprovalRespectsTheUsersChoice) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    const char* label;
    bool written;
    std::optional<std::string> after;  // none: the bytes stay as they were
  };
  const Case cases[] = {
      {"no file", std::nullopt, "Claude Code approval", true, R"({"enabledMcpjsonServers":["tessaryn"]})"},
      {"declined", R"({"disabledMcpjsonServers": ["tessaryn"]})", "Claude Code approval (declined by user)", false,
       std::nullopt},
      {"others enabled", R"({"enabledMcpjsonServers":["x"],"o":1})", "Claude Code approval", true,
       R"({"enabledMcpjsonServers":["x","tessaryn"],"o":1})"},
      {"all approved", R"({"enableAllProjectMcpServers": true})", "Claude Code approval", false, std::nullopt},
      {"already enabled", R"({"enabledMcpjsonServers": ["tessaryn"]})", "Claude Code approval", false, std::nullopt},
      {"not a list", R"({"enabledMcpjsonServers": "x"})", "Claude Code approval", true,
       R"({"enabledMcpjsonServers":["tessaryn"]})"},
      {"not an object", "[1]", "Claude Code approval", false, std::nullopt},
      {"not JSON", "{oops", "Claude Code approval", false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh folder per row, so that no file written for an earlier row can influence the next.
    folder_ = base_ / ("approval-" + std::to_string(n++));
    fs::path file = folder_ / ".claude/settings.local.json";
    // Needed for the "no file" row, where nothing else creates the folder and inject would answer
    // "_all" instead.
    fs::create_directories(folder_);
    if (c.before) write_file(file, *c.before);
    json r = inject(named());
    EXPECT_TRUE(has(r[c.written ? "written" : "skipped"], c.label)) << c.what << ": " << r.dump();
    EXPECT_FALSE(r["errors"].contains("Claude Code approval")) << c.what;
    if (c.after) {
      // Parsing and dumping the expected text evens out spacing but keeps member order, so "o" has
      // to stay behind the enabled list.
      EXPECT_EQ(file_json(file).dump(), json::parse(*c.after).dump()) << c.what;
    } else {
      // Dereferencing `before` is sound here: the one row without a file has an `after` and takes
      // the other branch.
      EXPECT_EQ(read_file(file), *c.before) << c.what;
    }
  }
}

// Covers the removal of an old entry from the shared .claude/settings.json. The name alone is not
// enough: the entry goes if its URL ends in /mcp or /mcp/, or if its arguments name mcp_proxy.py.
// An npx server or a URL ending in /mcp-x under the same name stays. Where "tessaryn" was the sole
// server, the emptied "mcpServers" goes with it, leaving {"k": 1}.
TEST_F(AgentConfigTest, OnlyOurLegacyEntryLeavesTheSharedSettings) {
  struct Case {
    const char* what;
    const char* before;
    std::optional<std::string> after;  // none: unchanged and not listed
  };
  const Case cases[] = {
      {"url entry beside another server",
       R"({"mcpServers": {"tessaryn": {"url": "http://127.0.0.1:8000/mcp/"}, "other": {"command": "x"}}, "k": 1})",
       R"({"mcpServers": {"other": {"command": "x"}}, "k": 1})"},
      {"proxy entry alone", R"({"k": 1, "mcpServers": {"tessaryn": {"command": "py", "args": ["/a/mcp_proxy.py"]}}})",
       R"({"k": 1})"},
      {"someone else's server under our name", R"({"mcpServers": {"tessaryn": {"command": "npx", "args": ["foo"]}}})",
       std::nullopt},
      {"a URL that is not /mcp", R"({"mcpServers": {"tessaryn": {"url": "http://h/mcp-x"}}})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"not JSON", "{oops", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    folder_ = base_ / ("legacy-" + std::to_string(n++));
    fs::path file = folder_ / ".claude/settings.json";
    write_file(file, c.before);
    json r = inject(named());
    // Checked in both directions: the label has to appear when the file changes and has to be
    // missing when it does not.
    EXPECT_EQ(has(r["written"], "Claude Code legacy entry removed"), c.after.has_value()) << c.what;
    EXPECT_EQ(r["errors"], json::object()) << c.what;
    if (c.after) {
      EXPECT_EQ(file_json(file).dump(), json::parse(*c.after).dump()) << c.what;
      EXPECT_EQ(read_file(file).back(), '\n');
    } else {
      EXPECT_EQ(read_file(file), c.before) << c.what;
    }
  }
}

// Follows the managed block through a new file, a file with the user's own text, a refresh with
// text on both sides, and markers in the wrong number or order.
TEST_F(AgentConfigTest, TheAgentsBlockLeavesTheUsersTextAlone) {
  const std::string start = "<!-- tessaryn:agents-md:start -->";
  const std::string end = "<!-- tessaryn:agents-md:end -->";
  fs::path agents = folder_ / "AGENTS.md";

  // A new file: the header, then the block.
  inject(named());
  // The expected section is rendered with the same inputs instead of being written out, so new
  // guidance wording does not break this test; the title, the blank lines and the markers are what
  // it fixes.
  EXPECT_EQ(read_file(agents), "# My App — agent instructions\n\n\n" + start + "\n" +
                                   str::trim(render_agents_md_section("my-app", "My App", std::nullopt,
                                                                      deploy_kit::templates_dir(folders_.backend_root),
                                                                      folders_.library, folders_.home)) +
                                   "\n" + end + "\n");

  // The user's own text: the block follows it after two line feeds; later runs change only the inside.
  const std::string mine = "My notes\n";
  write_file(agents, mine);
  json r = inject(named());
  EXPECT_TRUE(has(r["written"], "AGENTS.md Tessaryn section"));
  std::string text = read_file(agents);
  // The file has to begin with the 9 bytes of "My notes\n", two more line feeds and the start
  // marker, hence the prefix length of size + 2 + marker length.
  EXPECT_EQ(text.substr(0, mine.size() + 2 + start.size()), mine + "\n\n" + start);
  write_file(agents, text + "\nAfter the block\n");
  InjectOptions moved = named();
  // A new domain alters the rendered section, so the next run has to replace the block; with
  // unchanged inputs it would have nothing to write.
  moved.project_domain = "new.example";
  inject(moved);
  std::string changed = read_file(agents);
  EXPECT_EQ(changed.substr(0, changed.find(start)), text.substr(0, text.find(start)));
  // The block ended with the marker and one line feed, and the added text began with another, so
  // both line feeds have to come back unchanged before "After the block".
  EXPECT_EQ(changed.substr(changed.find(end)), end + "\n\nAfter the block\n");
  EXPECT_NE(changed.find("`new.example`"), std::string::npos);

  // Markers the writer cannot pair: the file stays as it is and the error names AGENTS.md.
  const std::string bad[] = {"a\n" + end + "\nb\n", "a\n" + start + "\nb\n", end + "\n" + start + "\n"};
  // In turn: an end without a start, a start without an end, and an end that comes before the only
  // start. Replacing anything in these could swallow the user's text.
  for (const auto& b : bad) {
    write_file(agents, b);
    r = inject(named());
    EXPECT_TRUE(r["errors"].contains("AGENTS.md")) << b;
    EXPECT_EQ(read_file(agents), b);
  }
  // An end marker before the first start marker does not count; one after it does.
  write_file(agents, end + "\n" + start + "\nstale inside\n" + end + "\ntail\n");
  r = inject(named());
  EXPECT_FALSE(r["errors"].contains("AGENTS.md"));
  changed = read_file(agents);
  EXPECT_EQ(changed.substr(0, end.size() + 1 + start.size()), end + "\n" + start);
  EXPECT_EQ(changed.find("stale inside"), std::string::npos);
  EXPECT_EQ(changed.substr(changed.size() - 5), "tail\n");
}

// Goes from no briefing, to a global one combined with the project's, to both gone again, and last
// to a CLAUDE.md that cannot be updated.
TEST_F(AgentConfigTest, BriefingsAreWrittenOnlyWhenThereAreAny) {
  json r = inject(named());
  EXPECT_FALSE(fs::exists(folder_ / "CLAUDE.md"));
  EXPECT_FALSE(fs::exists(folder_ / ".cursor/rules/tessaryn-briefing.mdc"));
  EXPECT_FALSE(r.contains("briefing"));

  // Surrounding whitespace is trimmed from both parts: "  G\n" and "L\n" become "G" and "L",
  // joined global first with a "---" line between them.
  write_file(global_briefing_file(folders_.data), "  G\n");
  json projects = json::array(
      {{{"name", "My App"}, {"slug", "my-app"}, {"projectFolder", folder_.string()}, {"agentBriefing", "L\n"}}});
  // Uses the backfill because it reads the global briefing file itself; a plain inject() takes a
  // global briefing only through its options.
  json summary = backfill_all_projects(launch_, env_, folders_, projects, kUrl);
  EXPECT_EQ(summary["My App"]["status"], "ok") << summary.dump();
  EXPECT_EQ(summary["My App"]["briefing"], "written");
  EXPECT_EQ(read_file(folder_ / "CLAUDE.md"),
            "<!-- tessaryn:agent-briefing:start -->\nG\n\n---\n\nL\n<!-- tessaryn:agent-briefing:end -->\n");
  EXPECT_EQ(read_file(folder_ / ".cursor/rules/tessaryn-briefing.mdc"),
            "---\ndescription: Tessaryn global agent briefing\nalwaysApply: true\n---\n\n"
            "<!-- Managed by Tessaryn project sync — edits here are overwritten on next sync. -->\n\nG\n\n---\n\nL\n");

  // The briefings gone: what was written stays as it is.
  fs::remove(global_briefing_file(folders_.data));
  // An empty agentBriefing counts as none, so with the global file removed there is no combined
  // briefing, and no `briefing` key in the result.
  projects[0]["agentBriefing"] = "";
  auto before = snapshot(folder_);
  summary = backfill_all_projects(launch_, env_, folders_, projects, kUrl);
  EXPECT_FALSE(summary["My App"].contains("briefing"));
  EXPECT_EQ(snapshot(folder_), before);

  // CLAUDE.md with markers that cannot be paired: briefing_error, not errors; the rule is still written.
  const std::string bad = "<!-- tessaryn:agent-briefing:end -->\nmine\n";
  write_file(folder_ / "CLAUDE.md", bad);
  InjectOptions opts = named();
  opts.agent_briefing = "New";
  r = inject(opts);
  EXPECT_TRUE(r.contains("briefing_error"));
  EXPECT_FALSE(r.contains("briefing"));
  EXPECT_EQ(r["errors"], json::object());
  EXPECT_EQ(read_file(folder_ / "CLAUDE.md"), bad);
  // The rule file still held "G" and "L" from the earlier run, so the new text "New" makes it a
  // real write.
  EXPECT_TRUE(has(r["written"], "Cursor briefing rule"));
}

// Three links with three outcomes: a file link within the folder is followed, a directory link
// leading out makes each file below it an error, and a dangling link is left alone.
TEST_F(AgentConfigTest, LinksAreWrittenAtTheirTargetOnlyInsideTheFolder) {
  write_file(folder_ / "AGENTS.md", "Mine\n");
  // CLAUDE.md and AGENTS.md are now one file that takes both managed blocks. Whichever is written
  // second has to work from the text the first one left, or a block would be lost.
  fs::create_symlink("AGENTS.md", folder_ / "CLAUDE.md");
  fs::create_symlink(outside_, folder_ / ".cursor");
  // Its target does not exist. The link itself already counts as the document being there, so the
  // skeleton is skipped and boot.md is not created.
  fs::create_symlink(outside_ / "boot.md", folder_ / "APP_BOOTSTRAP.md");

  InjectOptions opts = named();
  opts.agent_briefing = "Brief";
  json r = inject(opts);
  EXPECT_TRUE(fs::is_symlink(folder_ / "CLAUDE.md"));
  std::string agents = read_file(folder_ / "AGENTS.md");
  // rfind with position 0 can match at the very start only, so this tests that the user's line
  // still comes first.
  EXPECT_EQ(agents.rfind("Mine\n", 0), 0u);
  EXPECT_NE(agents.find("<!-- tessaryn:agent-briefing:start -->\nBrief\n"), std::string::npos);
  EXPECT_NE(agents.find("<!-- tessaryn:agents-md:start -->"), std::string::npos);
  EXPECT_EQ(r["briefing"], "written");

  for (const char* key : {"Cursor", "Cursor briefing rule", "Cursor deploy rule"}) {
    EXPECT_TRUE(r["errors"].contains(key)) << key << ": " << r.dump();
  }
  // Covers both ways out: nothing arrived through the .cursor link, and nothing through the
  // APP_BOOTSTRAP.md link.
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_TRUE(has(r["skipped"], "APP_BOOTSTRAP.md"));
  EXPECT_TRUE(has(r["written"], "APP_FEATURES.md"));
}

// Tries a relative path, a missing folder and a folder outside the allowed roots, each of which
// has to be refused before the first write.
TEST_F(AgentConfigTest, AFolderThatCannotBeUsedWritesNothing) {
  // Builds the complete expected answer. Comparing against all of it also shows that no further
  // key, such as `briefing`, comes with a refusal.
  auto only_all = [](const std::string& error) {
    return json({{"written", json::array()}, {"skipped", json::array()}, {"errors", {{"_all", error}}}});
  };
  EXPECT_EQ(inject_agent_configs(launch_, env_, folders_, "projects/x", kUrl, named()),
            only_all("Project folder must be an absolute path: projects/x"));
  EXPECT_EQ(inject_agent_configs(launch_, env_, folders_, (home_ / "gone").string(), kUrl, named()),
            only_all("Project folder not found: " + (home_ / "gone").string()));
  // "~" stands for the home folder of folders_, not that of the user running the test, so this
  // reaches folder_.
  EXPECT_FALSE(inject_agent_configs(launch_, env_, folders_, "~/projects/My App", kUrl, named())["written"].empty());

  // Self-hosted: only inside the allowed project roots (the home folder, the configured ones).
  env_.mode = "self-host";
  fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  EXPECT_EQ(inject_agent_configs(launch_, env_, folders_, elsewhere.string(), kUrl, named()),
            only_all("Project folder is outside the allowed project roots: " + elsewhere.string()));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // folder_ lies below the home folder, which is allowed without being configured.
  EXPECT_EQ(inject(named())["errors"], json::object());
  // The folder refused above is now accepted, with the settings as the only change between the two
  // calls.
  env_.allowed_project_roots = elsewhere.string();
  EXPECT_EQ(inject_agent_configs(launch_, env_, folders_, elsewhere.string(), kUrl, named())["errors"], json::object());
}

// Writes a registry file, looks a folder up in it directly, then lets inject do the same lookup
// and finds the facts again in the generated documents.
TEST_F(AgentConfigTest, ProjectFactsComeFromTheRegistryWhenNotGiven) {
  // The record names the folder through this link while the lookup passes the real path, so they
  // match only once both are resolved.
  fs::create_symlink(folder_, base_ / "via-link");
  write_file(ws_.deploy_data() / "mcp_projects.json",
             json::array({"junk",
                          {{"id", "p0"}, {"projectFolder", (base_ / "nowhere").string()}},
                          {{"id", "p1"},
                           {"slug", " "},
                           {"name", " Shop "},
                           {"domain", " shop.example "},
                           {"project_folder", (base_ / "via-link").string()}}})
                 .dump());
  projects::Registry registry(ws_.deploy_data(), lockwyn::Keyring(), home_);
  json records = projects::read_projects(registry);
  ProjectMeta meta = lookup_project_meta(records, folder_.string(), home_);
  // The slug " " is blank after trimming, so the id takes its place.
  EXPECT_EQ(meta.slug, "p1");
  EXPECT_EQ(meta.name, "Shop");
  EXPECT_EQ(meta.domain, "shop.example");
  EXPECT_TRUE(lookup_project_meta(records, (base_ / "outside").string(), home_).empty());

  // Slug, name and domain are all unset here, which is what makes inject consult `projects`;
  // giving any one of them would turn the lookup off.
  json r = inject({.projects = &records});
  EXPECT_EQ(r["errors"], json::object());
  std::string agents = read_file(folder_ / "AGENTS.md");
  EXPECT_EQ(agents.rfind("# Shop — agent instructions\n", 0), 0u);
  EXPECT_NE(agents.find("## Tessaryn deploy (p1)"), std::string::npos);
  EXPECT_NE(agents.find("`shop.example`"), std::string::npos);
  // The skeleton carries the local date, so the expected text is formed from local time in the
  // same format.
  std::string today = local_time::format(local_time::now_local(), "%Y-%m-%d");
  std::string bootstrap = read_file(folder_ / "APP_BOOTSTRAP.md");
  EXPECT_EQ(bootstrap.rfind("# Shop — Application Bootstrap\n", 0), 0u);
  EXPECT_NE(bootstrap.find("Last updated: " + today + "."), std::string::npos);
  EXPECT_EQ(read_file(folder_ / "APP_FEATURES.md").rfind("# Shop — Feature Inventory\n", 0), 0u);

  // An existing skeleton is never rewritten.
  write_file(folder_ / "APP_FEATURES.md", "mine\n");
  EXPECT_TRUE(has(inject({.projects = &records})["skipped"], "APP_FEATURES.md"));
  EXPECT_EQ(read_file(folder_ / "APP_FEATURES.md"), "mine\n");

  // An unreadable registry must lead to "no facts known" and not to an exception, since the lookup
  // promises never to throw.
  write_file(ws_.deploy_data() / "mcp_projects.json", "{not json");
  EXPECT_TRUE(lookup_project_meta(projects::read_projects(registry), folder_.string(), home_).empty());
}

// Five records give four results, because the 42 is no record and is passed over. The keys show
// the fallback order: "Shop" by name although it has an id, "p2" and "p3" by id, and the last one
// by its folder path.
TEST_F(AgentConfigTest, BackfillSummarisesEveryProject) {
  fs::path second = home_ / "projects" / "Second One";
  fs::create_directories(second);
  json projects = json::array({{{"name", "Shop"}, {"id", "p1"}, {"projectFolder", folder_.string()}},
                               {{"id", "p2"}},
                               {{"id", "p3"}, {"projectFolder", "relative/path"}},
                               {{"project_folder", second.string()}},
                               42});
  json summary = backfill_all_projects(launch_, env_, folders_, projects, kUrl);
  ASSERT_EQ(summary.size(), 4u) << summary.dump();
  EXPECT_EQ(summary["Shop"]["status"], "ok");
  EXPECT_TRUE(has(summary["Shop"]["written"], "Cursor"));
  EXPECT_EQ(summary["p2"], json({{"status", "skipped"}, {"reason", "no projectFolder"}}));
  // A refused folder makes the project "partial" even though nothing was written; "skipped" is
  // kept for records that name no folder.
  EXPECT_EQ(summary["p3"]["status"], "partial");
  EXPECT_EQ(summary["p3"]["errors"]["_all"], "Project folder must be an absolute path: relative/path");
  EXPECT_EQ(summary[second.string()]["status"], "ok");
  // Without a slug or an id the slug comes from the folder's name.
  EXPECT_NE(read_file(second / "AGENTS.md").find("## Tessaryn deploy (second-one)"), std::string::npos);
  EXPECT_NE(read_file(folder_ / "AGENTS.md").find("## Tessaryn deploy (p1)"), std::string::npos);
}

// Object members may come in any order at any depth, while array order counts, since it is the
// order of command-line arguments. An extra member or a different type makes entries unequal.
TEST(AgentConfigEntries, SameEntryIgnoresMemberOrderOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {R"({"command": "p", "args": ["x"]})", R"({"args": ["x"], "command": "p"})", true},
      {R"({"url": "u", "type": "http"})", R"({"type": "http", "url": "u"})", true},
      {R"({"a": {"x": 1, "y": 2}})", R"({"a": {"y": 2, "x": 1}})", true},
      {R"({"args": ["x", "y"]})", R"({"args": ["y", "x"]})", false},
      {R"({"url": "u"})", R"({"url": "u", "type": "http"})", false},
      {R"({"url": "u"})", R"({"url": "v"})", false},
      {R"({"url": "u"})", R"("u")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_entry(json::parse(c.a), json::parse(c.b)), c.same) << c.a << " vs " << c.b;
    // Compared the other way round as well: a check that only looked for the members of `a` in `b`
    // would pass {"url"} against {"url", "type"} one way and fail it the other.
    EXPECT_EQ(same_entry(json::parse(c.b), json::parse(c.a)), c.same) << c.b << " vs " << c.a;
  }
}

TEST(AgentConfigEntries, TheDeployEngineAddressFollowsThePortSettings) {
  // The address names the backend's own port as the one port rule settles it.
  Environment env;
  // Captures env by reference, so the second call sees the port set in between. No explicit port
  // and an empty settings object leave env as the one source, and 8000 as the default.
  auto address = [&env] { return local_mcp_url(settle_backend_port(std::nullopt, env, json::object())); };
  EXPECT_EQ(address(), "http://127.0.0.1:8000/mcp");
  env.backend_port = "5123";  // TESSARYN_BACKEND_PORT as start-up reads it
  EXPECT_EQ(address(), "http://127.0.0.1:5123/mcp");
}

}  // namespace
}  // namespace zom::agent_config
