/*
 * Writes the files that connect coding agents to the MCP server into a project folder: one server
 * entry per platform, the approval, the briefing, the deploy rules and two document skeletons.
 * inject_agent_configs checks the folder, settles the project's slug and name, then runs the
 * writers in turn; backfill_all_projects does this for each registered project. The writers share
 * one Result, which gathers what was written, skipped or failed, and they catch their own file
 * errors so that the remaining files still get their turn. JSON files are edited in place through
 * update callbacks, where answering nullopt means "leave the file alone".
 */
#include "services/agent_config/agent_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "auth/instance_mode.h"
#include "base/file_text.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/template.h"
#include "http/cors.h"
#include "platform/app_paths.h"
#include "services/agent_config/deploy_guidance.h"
#include "services/mcp_proxy/install.h"
#include "services/projects/allowed_roots.h"
#include "services/projects/registry.h"
#include "services/user_files/user_files.h"

namespace zom::agent_config {

namespace ja = json_access;

namespace fs = std::filesystem;
using user_files::create_user_file;
using user_files::json_file_text;
using user_files::update_user_text;

namespace {

auto& logger() { return log::named<"zom.agent_config">(); }

// The launch command of the MCP proxy, or none when this machine cannot run it.
struct Stdio {
  std::string command;
  json args = json::array();
};

// None makes platform_entry write the URL form instead. Otherwise the first word is the command
// and the rest its arguments: {"python3", "p.py", "-v"} gives "python3" and ["p.py", "-v"].
std::optional<Stdio> stdio_or_none(mcp_proxy::LaunchCommand& launch, const Environment& env, const Paths& folders,
                                   const std::string& mcp_url) {
  std::optional<std::vector<std::string>> words = launch.get(env, folders);
  if (!words || words->empty()) {
    logger()->warn("agent_config_writer: MCP proxy unavailable, falling back to {}", mcp_url);
    return std::nullopt;
  }
  Stdio out{.command = words->front()};
  for (size_t i = 1; i < words->size(); ++i) out.args.push_back((*words)[i]);
  return out;
}

enum class Platform { kClaudeCode, kCursor, kVsCode, kWindsurf };

struct PlatformFile {
  Platform platform;
  // Names the platform in the result's written and skipped lists and is the key of its error.
  const char* label;
  // Relative to the project folder.
  const char* file;
  // The member of the file that holds the servers by name; VS Code's differs from the others'.
  const char* root_key;
};

constexpr PlatformFile kPlatforms[] = {
    {Platform::kClaudeCode, "Claude Code", ".mcp.json", "mcpServers"},
    {Platform::kCursor, "Cursor", ".cursor/mcp.json", "mcpServers"},
    {Platform::kVsCode, "VS Code", ".vscode/mcp.json", "servers"},
    {Platform::kWindsurf, "Windsurf", ".windsurf/mcp.json", "mcpServers"},
};

// .mcp.json is committed and shared: an argument under the user's home folder is written as
// "${HOME}/..." so that it names no one's home in particular.
std::string home_relative(const std::string& arg, const fs::path& home_folder) {
  std::string home = home_folder.string();
  while (!home.empty() && home.back() == '/') home.pop_back();
  // A home of "/" is empty by now, and would otherwise match every absolute path.
  if (home.empty()) return arg;
  // With the home "/home/dev", "/home/dev/p.py" becomes "${HOME}/p.py"; the slash in the
  // comparison keeps "/home/dev2/p.py" as it is.
  if (str::starts_with(arg, home + "/")) return "${HOME}/" + arg.substr(home.size() + 1);
  return arg;
}

// Builds the entry in the shape the platform reads: command and arguments when the proxy can be
// launched, else the URL. Only Claude Code's arguments go through home_relative; the other
// platforms get the full paths.
json platform_entry(Platform p, const std::optional<Stdio>& stdio, const std::string& mcp_url, const fs::path& home) {
  json e = json::object();
  if (stdio) {
    e["command"] = stdio->command;
    if (p == Platform::kClaudeCode) {
      json args = json::array();
      for (const auto& a : stdio->args)
        args.push_back(a.is_string() ? json(home_relative(a.get<std::string>(), home)) : a);
      e["args"] = args;
    } else {
      e["args"] = stdio->args;
    }
    if (p == Platform::kVsCode) e["type"] = "stdio";
    return e;
  }
  // In the URL form Claude Code and VS Code also name the type "http", while Cursor and Windsurf
  // get the URL alone.
  if (p == Platform::kClaudeCode) {
    e["type"] = "http";
    e["url"] = mcp_url;
  } else {
    e["url"] = mcp_url;
    if (p == Platform::kVsCode) e["type"] = "http";
  }
  return e;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = str::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The first of two members (read with ja::scalar_text) that holds a text once trimmed.
std::optional<std::string> first_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // A blank first member does not hide the second: " " and "web" give "web".
  if (auto v = trimmed_or_none(a)) return v;
  return trimmed_or_none(b);
}

// "~" expanded, made absolute and resolved as far as it exists.
fs::path resolve_folder(const std::string& folder, const fs::path& home) {
  std::error_code ec;
  fs::path p = fs::absolute(app_paths::expand_user(folder, home), ec);
  if (ec) return fs::path(folder);
  // Links are resolved so that two spellings of one folder compare equal in lookup_project_meta,
  // and so that the allowed-roots check judges the real place.
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// The global briefing comes first. Blank ones are left out, so the separator stands only between
// two real texts; with neither, the result is empty and write_briefing writes nothing.
std::string combined_briefing(const std::optional<std::string>& global, const std::optional<std::string>& project) {
  std::vector<std::string> parts;
  for (const auto* b : {&global, &project}) {
    if (!*b) continue;
    std::string t = str::trim(**b);
    if (!t.empty()) parts.push_back(t);
  }
  return str::join(parts, "\n\n---\n\n");
}

// These markers are how a later run finds its own block again. Files already written carry them,
// so with a changed marker the old block would no longer be found and a second one would be
// appended.
constexpr const char* kBriefingStart = "<!-- tessaryn:agent-briefing:start -->";
constexpr const char* kBriefingEnd = "<!-- tessaryn:agent-briefing:end -->";
constexpr const char* kAgentsStart = "<!-- tessaryn:agents-md:start -->";
constexpr const char* kAgentsEnd = "<!-- tessaryn:agents-md:end -->";
constexpr const char* kManagedComment =
    "<!-- Managed by Tessaryn project sync — edits here are overwritten on next sync. -->";

// Markers in an order the block writer cannot place its block by; the file stays as it is.
struct MarkerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file's text with the managed block put in place: between the first start marker and the
// first end marker after it, else appended. A header starts a file that is blank.
std::string with_managed_block(const std::optional<std::string>& current, const std::string& start,
                               const std::string& end, const std::string& body,
                               const std::optional<std::string>& header, const std::string& file) {
  std::string text = current.value_or("");
  // The header takes the place of text that is only blanks; a file with any content keeps its own
  // beginning.
  if (str::trim(text).empty() && header) text = str::trim(*header) + "\n";
  std::string block = start + "\n" + str::trim(body) + "\n" + end;
  size_t s = text.find(start);
  if (s != std::string::npos) {
    // The search starts behind the start marker, so an end marker further up in the file is not
    // taken for this block's end.
    size_t e = text.find(end, s + start.size());
    if (e == std::string::npos) {
      throw MarkerError(file + " has a Tessaryn start marker without an end marker after it; left unchanged");
    }
    // Everything outside the two markers is kept. "A [start] old [end] B" becomes "A [start] new
    // [end] B", and a block already holding this body comes out the same, which makes repeated
    // runs harmless to the text around it.
    return text.substr(0, s) + block + text.substr(e + end.size());
  }
  // Appending here would leave the stray end marker above the new block, so the file is refused
  // instead.
  if (text.find(end) != std::string::npos) {
    throw MarkerError(file + " has a Tessaryn end marker without a start marker before it; left unchanged");
  }
  // "Notes" becomes "Notes", an empty line, then the block; a blank text gets no separator in
  // front.
  return text + (str::trim(text).empty() ? "" : "\n\n") + block + "\n";
}

std::string today() { return local_time::format(local_time::now_local(), "%Y-%m-%d"); }

// The skeletons of the two app documents a project starts with; {{ name }} and {{ date }} are filled in.
constexpr std::string_view kBootstrapTemplate = R"(# {{ name }} — Application Bootstrap

*Last updated: {{ date }}. Update this file when the stack, deployment pattern, or architecture changes.*

---

## What is this app?

<!-- Who uses it, and for what, in a few sentences. -->

## Tech Stack

<!-- Languages, frameworks, databases and the services it depends on. -->

## Repository Layout

<!-- The top-level folders and what lives in each. -->

## Key Data Flows

<!-- How a request or a record moves through the system. -->

## Role / Permission Model

<!-- Who may do what, and where that is enforced. -->

## Deployment

<!-- How it is deployed: the Tessaryn slug, server, domain and environment. -->
)";

constexpr std::string_view kFeaturesTemplate = R"(# {{ name }} — Feature Inventory

*Last updated: {{ date }}. Update this file when features are added, changed, or removed.*

## Status Key

- ✅ Implemented and working
- ⚠️ Implemented with known issues
- 🔲 Defined or stubbed, not yet fully built

---

## Features

| Feature | Status | Notes |
|---------|--------|-------|
|  |  |  |
)";

std::string bootstrap_text(const std::string& name, const std::string& date) {
  return tmpl::render(kBootstrapTemplate, json{{"name", name}, {"date", date}});
}

std::string features_text(const std::string& name, const std::string& date) {
  return tmpl::render(kFeaturesTemplate, json{{"name", name}, {"date", date}});
}

// The front matter has to open the file to be read as such, so the managed comment comes after it.
std::string briefing_rule_text(const std::string& briefing) {
  return std::string("---\ndescription: Tessaryn global agent briefing\nalwaysApply: true\n---\n\n") + kManagedComment +
         "\n\n" + str::trim(briefing) + "\n";
}

// The result of one project and the bookkeeping of each file.
class Result {
 public:
  void written(const std::string& label) { written_.push_back(label); }
  void skipped(const std::string& label) { skipped_.push_back(label); }
  // The caller sees the message under `key`, while the log also gets the kind and the path. A key
  // holds one message: a later failure under it replaces the earlier one.
  void failed(const std::string& key, const std::string& kind, const fs::path& file, const std::string& error) {
    logger()->warn("agent_config_writer: failed to write {} ({}): {}", kind, file.string(), error);
    errors_[key] = error;
  }
  // Counts as skipped and not as an error, so a project with such a file can still end with the
  // status "ok" in backfill_all_projects.
  void not_json(const std::string& label, const fs::path& file) {
    logger()->warn("agent_config_writer: {} is not valid JSON; leaving it untouched", file.string());
    skipped(label);
  }
  json& extra() { return extra_; }
  json to_json() const {
    json out = {{"written", written_}, {"skipped", skipped_}, {"errors", errors_}};
    // The extra members stand beside the three lists at the top level, so an extra key must not be
    // named like one of them.
    for (const auto& [k, v] : extra_.items()) out[k] = v;
    return out;
  }

 private:
  json written_ = json::array();
  json skipped_ = json::array();
  json errors_ = json::object();
  json extra_ = json::object();
};

// The same shape as Result::to_json, so a caller reads a refused project like any other; "_all"
// says that the error concerns no single file.
json all_failed(const std::string& error) {
  return {{"written", json::array()}, {"skipped", json::array()}, {"errors", {{"_all", error}}}};
}

// Step 4: the "tessaryn" entry of one platform's file.
void write_platform(const fs::path& folder, const PlatformFile& pf, const json& entry, Result& result) {
  // Set inside the callback, because its nullopt alone cannot tell a file that is not JSON from an
  // entry that is already right.
  bool not_json = false;
  try {
    bool wrote =
        update_user_text(folder, pf.file, [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
          json data = json::object();
          if (cur) {
            try {
              data = json_reader::parse<json>(*cur);
            } catch (const json_reader::Error&) {
              // The file is left alone and not started afresh: it may hold servers and settings of
              // the user's that a new object would wipe out.
              not_json = true;
              return std::nullopt;
            }
            if (!data.is_object()) {
              not_json = true;
              return std::nullopt;
            }
          }
          auto it = data.find(pf.root_key);
          // A null member is treated like a missing one. Any other kind of value throws, which the
          // catch below records as an error, and the file keeps its content.
          if (it != data.end() && !it->is_null() && !it->is_object()) {
            throw std::runtime_error(std::string(pf.root_key) + " is not a JSON object");
          }
          // The index operator adds a missing member as null, which the next line turns into an
          // object.
          json& servers = data[pf.root_key];
          if (servers.is_null()) servers = json::object();
          auto existing = servers.find(kServerKey);
          // An equal entry ends the update here, so the file is not reformatted just because its
          // members stand in another order.
          if (existing != servers.end() && same_entry(*existing, entry)) return std::nullopt;
          // Only this key is set; the other servers in the file stay.
          servers[kServerKey] = entry;
          return json_file_text(data);
        });
    if (not_json) {
      result.not_json(pf.label, folder / pf.file);
    } else if (wrote) {
      result.written(pf.label);
    } else {
      result.skipped(pf.label);
    }
  } catch (const std::exception& e) {
    result.failed(pf.label, std::string(pf.label) + " MCP config", folder / pf.file, e.what());
  }
}

// Step 5: Claude Code's machine-local approval of the project's "tessaryn" server.
void write_approval(const fs::path& folder, Result& result) {
  const char* file = ".claude/settings.local.json";
  const std::string label = "Claude Code approval";
  // Why the callback declined to write, when the reason deserves its own report; the plain
  // "nothing to do" cases leave it unset.
  std::string outcome;
  try {
    bool wrote =
        update_user_text(folder, file, [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
          json data = json::object();
          if (cur) {
            try {
              data = json_reader::parse<json>(*cur);
            } catch (const json_reader::Error&) {
              outcome = "not json";
              return std::nullopt;
            }
            if (!data.is_object()) {
              outcome = "not json";
              return std::nullopt;
            }
          }
          // Whether the list under `key` names our server; a missing member or one that is no
          // array counts as a list without it.
          auto holds = [&](const char* key) {
            auto it = data.find(key);
            if (it == data.end() || !it->is_array()) return false;
            for (const auto& v : *it) {
              if (v.is_string() && v.get_ref<const std::string&>() == kServerKey) return true;
            }
            return false;
          };
          // Every project server is approved already, so an entry of our own would add nothing.
          // Only a real boolean true counts, not the text "true".
          auto all = data.find("enableAllProjectMcpServers");
          if (all != data.end() && all->is_boolean() && all->get<bool>()) return std::nullopt;
          // Asked before the enabled list: the user's refusal wins, even if the server is named in
          // both lists.
          if (holds("disabledMcpjsonServers")) {
            outcome = "declined";
            return std::nullopt;
          }
          if (holds("enabledMcpjsonServers")) return std::nullopt;
          json& enabled = data["enabledMcpjsonServers"];
          // A missing member is null at this point and becomes an empty list, as does a value that
          // is no array.
          if (!enabled.is_array()) enabled = json::array();
          enabled.push_back(kServerKey);
          return json_file_text(data);
        });
    if (outcome == "not json") {
      result.not_json(label, folder / file);
    } else if (outcome == "declined") {
      result.skipped("Claude Code approval (declined by user)");
    } else if (wrote) {
      result.written(label);
    } else {
      result.skipped(label);
    }
  } catch (const std::exception& e) {
    result.failed(label, "Claude Code approval", folder / file, e.what());
  }
}

// An entry under "tessaryn" that the product wrote: it launches mcp_proxy.py or names a /mcp URL.
bool recognisably_ours(const json& entry) {
  if (!entry.is_object()) return false;
  auto args = entry.find("args");
  if (args != entry.end() && args->is_array()) {
    // Part of an argument is enough, so the script is recognised in whatever folder it lay.
    for (const auto& a : *args) {
      if (a.is_string() && a.get_ref<const std::string&>().find("mcp_proxy.py") != std::string::npos) return true;
    }
  }
  auto url = entry.find("url");
  if (url != entry.end() && url->is_string()) {
    std::string u = url->get<std::string>();
    while (!u.empty() && u.back() == '/') u.pop_back();
    if (str::ends_with(u, "/mcp")) return true;
  }
  return false;
}

// Step 6: the entry older versions put into the shared .claude/settings.json goes again.
void remove_legacy_entry(const fs::path& folder, Result& result) {
  const char* file = ".claude/settings.json";
  try {
    bool wrote =
        update_user_text(folder, file, [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
          // A file that is missing, unreadable as JSON or without such an entry is passed over in
          // silence: this step reports only a removal or a failure.
          if (!cur) return std::nullopt;
          json data;
          try {
            data = json_reader::parse<json>(*cur);
          } catch (const json_reader::Error&) {
            return std::nullopt;
          }
          if (!data.is_object() || data.empty()) return std::nullopt;
          auto servers = data.find("mcpServers");
          if (servers == data.end() || !servers->is_object()) return std::nullopt;
          auto ours = servers->find(kServerKey);
          // An entry under our key that the user made for something else stays.
          if (ours == servers->end() || !recognisably_ours(*ours)) return std::nullopt;
          servers->erase(kServerKey);
          // The member goes too when ours was its last server; with other servers left it stays,
          // and so do the file's other settings.
          if (servers->empty()) data.erase("mcpServers");
          return json_file_text(data);
        });
    if (wrote) result.written("Claude Code legacy entry removed");
  } catch (const std::exception& e) {
    result.failed("Claude Code legacy entry", "Claude Code legacy entry", folder / file, e.what());
  }
}

// A whole file the product owns (the Cursor rules): written when its text differs.
void write_owned_file(const fs::path& folder, const char* file, const std::string& text, const std::string& label,
                      Result& result) {
  try {
    // The current text is ignored, so edits made by hand in such a file do not survive the next
    // run.
    bool wrote = update_user_text(folder, file, [&](const std::optional<std::string>&) { return text; });
    if (wrote) {
      result.written(label);
    } else {
      result.skipped(label);
    }
  } catch (const std::exception& e) {
    result.failed(label, label, folder / file, e.what());
  }
}

// Writes a managed block; answers true when the file was written. Throws what the writer throws.
bool write_block(const fs::path& folder, const char* file, const std::string& start, const std::string& end,
                 const std::string& body, const std::optional<std::string>& header_if_new) {
  return update_user_text(folder, file, [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
    // with_managed_block would give the header to an existing blank file too; withholding it here
    // when there is a current text keeps it for new files.
    return with_managed_block(cur, start, end, body, cur ? std::nullopt : header_if_new, file);
  });
}

void write_skeleton(const fs::path& folder, const char* file, const std::string& text, Result& result) {
  try {
    // False means that the project has the file already; it is then reported as skipped and its
    // content stays the project's own.
    if (create_user_file(folder, file, text)) {
      result.written(file);
    } else {
      result.skipped(file);
    }
  } catch (const std::exception& e) {
    result.failed("bootstrap_docs", file, folder / file, e.what());
  }
}

}  // namespace

// Compares by content: the members of an object may stand in any order, the elements of an array
// may not. {"command": "a", "args": []} equals {"args": [], "command": "a"}, but ["x", "y"]
// differs from ["y", "x"].
bool same_entry(const json& a, const json& b) {
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each member of `a` in `b` is enough; without this check extra
    // members of `b` would go unnoticed.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !same_entry(v, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_entry(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Uses Cursor's shape, the plainest one: command and arguments with full paths, or the URL alone,
// without a "type" member.
json server_entry(mcp_proxy::LaunchCommand& launch, const Environment& env, const Paths& folders,
                  const std::string& mcp_url) {
  return platform_entry(Platform::kCursor, stdio_or_none(launch, env, folders, mcp_url), mcp_url, folders.home);
}

std::string local_mcp_url(int backend_port) { return "http://127.0.0.1:" + std::to_string(backend_port) + "/mcp"; }

namespace {

// A Host value we are willing to put into an address: a name or address, optionally with a port.
bool plain_host(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    // Colon and brackets admit ports and IPv6 addresses such as "[::1]:8000". A slash, "@", blank
    // or quote is refused, so the header cannot add a path or a user name to the address built
    // from it.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view(".-:[]").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string mcp_url_of(const http::Request& req, int backend_port) {
  std::string scheme = "http";
  // The forwarded scheme counts only from a peer on this machine or through a configured proxy;
  // any other client could claim what it likes. "HTTPS" gives "https", while a list such as
  // "https,http" matches neither word and leaves "http".
  if (http::is_loopback_address(req.peer_address()) || req.via_trusted_proxy) {
    std::string proto = str::lower(str::trim(req.header("X-Forwarded-Proto").value_or("")));
    if (proto == "https" || proto == "http") scheme = proto;
  }
  std::string host = str::trim(req.header("Host").value_or(""));
  // A missing or odd Host falls back to the loopback address, which works only for agents on this
  // machine.
  if (!plain_host(host)) host = "127.0.0.1:" + std::to_string(backend_port);
  return scheme + "://" + host + "/mcp";
}

fs::path global_briefing_file(const fs::path& data) { return data / "global_agent_briefing.md"; }

std::optional<std::string> read_global_briefing(const fs::path& data) {
  return file_text::read(global_briefing_file(data));
}

ProjectMeta lookup_project_meta(const json& projects, const std::string& project_folder, const fs::path& home) {
  try {
    fs::path folder = resolve_folder(project_folder, home);
    if (!projects.is_array()) return {};
    for (const auto& p : projects) {
      if (!p.is_object()) continue;
      std::optional<std::string> f =
          first_text(ja::scalar_text(p, "projectFolder"), ja::scalar_text(p, "project_folder"));
      // Both sides are resolved before comparing, so a registry entry with "~" or a link still
      // matches. The first project with this folder wins.
      if (!f || resolve_folder(*f, home) != folder) continue;
      // A project without a slug goes by its id.
      return {.slug = first_text(ja::scalar_text(p, "slug"), ja::scalar_text(p, "id")),
              .name = trimmed_or_none(ja::scalar_text(p, "name")),
              .domain = trimmed_or_none(ja::scalar_text(p, "domain"))};
    }
  } catch (const std::exception& e) {
    // A registry that cannot be read is no reason to stop: the empty answer lets the caller name
    // the project after its folder.
    logger()->warn("agent_config_writer: could not read the project registry: {}", e.what());
  }
  return {};
}

namespace {

// The project folder, absolute and resolved, or the message refusing it: a relative path, no such
// folder, or (self-host) one outside the allowed project roots.
struct CheckedFolder {
  // Left empty when `problem` is set.
  fs::path folder;
  std::optional<std::string> problem;
};

CheckedFolder checked_project_folder(const Environment& env, const Paths& folders, const std::string& project_folder) {
  std::string expanded = app_paths::expand_user(project_folder, folders.home);
  // Asked before resolve_folder, which would turn a relative path into an absolute one under the
  // backend's working directory and so hide the mistake.
  if (!fs::path(expanded).is_absolute()) return {{}, "Project folder must be an absolute path: " + project_folder};
  fs::path folder = resolve_folder(expanded, folders.home);
  std::error_code ec;
  // Past this point the folder is known to exist, so the writers do not create a project folder
  // from a mistyped path.
  if (!fs::is_directory(folder, ec)) return {{}, "Project folder not found: " + folder.string()};
  if (auth::instance_mode::is_self_host_runtime(env) && !projects::is_safe_path(env, folders.home, folder))
    return {{}, "Project folder is outside the allowed project roots: " + folder.string()};
  return {folder, std::nullopt};
}

// The project's slug, name and domain as the caller gave them (trimmed); when it gave none, the
// registry's entry for the folder.
ProjectMeta project_meta_of(const InjectOptions& opts, const fs::path& folder, const fs::path& home) {
  ProjectMeta meta{.slug = trimmed_or_none(opts.project_slug),
                   .name = trimmed_or_none(opts.project_name),
                   .domain = trimmed_or_none(opts.project_domain)};
  // The registry's entry replaces the whole set and is not merged into it, so slug, name and
  // domain come from one source.
  if (meta.empty() && opts.projects) return lookup_project_meta(*opts.projects, folder.string(), home);
  return meta;
}

// Each platform's MCP entry (the proxy's launch command when this machine can run it, else the URL),
// the approval of the server and the removal of the old entry.
void write_platform_entries(mcp_proxy::LaunchCommand& launch, const Environment& env, const Paths& folders,
                            const fs::path& folder, const std::string& mcp_url, Result& result) {
  // Looked up once for all platforms, so their entries agree and a missing proxy is logged a
  // single time.
  std::optional<Stdio> stdio = stdio_or_none(launch, env, folders, mcp_url);
  for (const auto& pf : kPlatforms)
    write_platform(folder, pf, platform_entry(pf.platform, stdio, mcp_url, folders.home), result);
  write_approval(folder, result);
  remove_legacy_entry(folder, result);
}

// The briefing block of CLAUDE.md and the Cursor briefing rule; nothing for an empty briefing.
void write_briefing(const fs::path& folder, const std::string& briefing, Result& result) {
  // A briefing that has become empty removes nothing: a block or rule written earlier stays in the
  // project.
  if (briefing.empty()) return;
  try {
    // No header: a new CLAUDE.md starts with the block itself.
    bool wrote = write_block(folder, "CLAUDE.md", kBriefingStart, kBriefingEnd, briefing, std::nullopt);
    result.extra()["briefing"] = wrote ? "written" : "skipped";
    if (wrote) {
      result.written("CLAUDE.md briefing");
    } else {
      result.skipped("CLAUDE.md briefing");
    }
  } catch (const std::exception& e) {
    // This failure is reported as "briefing_error" and not under "errors", so it does not make the
    // status "partial" in backfill_all_projects. The Cursor rule below is still written.
    logger()->warn("agent_config_writer: failed to write CLAUDE.md briefing ({}): {}", (folder / "CLAUDE.md").string(),
                   e.what());
    result.extra()["briefing_error"] = e.what();
  }
  write_owned_file(folder, ".cursor/rules/tessaryn-briefing.mdc", briefing_rule_text(briefing), "Cursor briefing rule",
                   result);
}

void write_cursor_deploy_rule(const Environment& env, const Paths& folders, const fs::path& folder,
                              const std::string& slug, const ProjectMeta& meta, Result& result) {
  // The rule is rendered before write_owned_file is entered, so that function's own catch cannot
  // see a template failure; this one does.
  try {
    write_owned_file(
        folder, ".cursor/rules/tessaryn-deploy.mdc",
        render_cursor_deploy_rule(slug, meta.name, meta.domain, deploy_kit::templates_dir(env, folders.backend_root),
                                  folders.library, folders.home),
        "Cursor deploy rule", result);
  } catch (const std::exception& e) {  // the template could not be read
    result.failed("Cursor deploy rule", "Cursor deploy rule", folder / ".cursor/rules/tessaryn-deploy.mdc", e.what());
  }
}

void write_agents_section(const Environment& env, const Paths& folders, const fs::path& folder, const std::string& slug,
                          const ProjectMeta& meta, Result& result) {
  try {
    // Used only when the project has no AGENTS.md yet.
    std::string header = "# " + display_name(slug, meta.name) + " — agent instructions";
    bool wrote = write_block(
        folder, "AGENTS.md", kAgentsStart, kAgentsEnd,
        render_agents_md_section(slug, meta.name, meta.domain, deploy_kit::templates_dir(env, folders.backend_root),
                                 folders.library, folders.home),
        header);
    if (wrote) {
      result.written("AGENTS.md Tessaryn section");
    } else {
      result.skipped("AGENTS.md Tessaryn section");
    }
  } catch (const std::exception& e) {
    result.failed("AGENTS.md", "AGENTS.md", folder / "AGENTS.md", e.what());
  }
}

// APP_BOOTSTRAP.md and APP_FEATURES.md, each only where the project has none yet.
void write_skeletons(const fs::path& folder, const ProjectMeta& meta, Result& result) {
  // Without a name the folder's last part serves: "/srv/shop" gives "shop".
  std::string doc_name = meta.name ? *meta.name : str::trim(folder.filename().string());
  std::string date = today();
  write_skeleton(folder, "APP_BOOTSTRAP.md", bootstrap_text(doc_name, date), result);
  write_skeleton(folder, "APP_FEATURES.md", features_text(doc_name, date), result);
}

}  // namespace

json inject_agent_configs(mcp_proxy::LaunchCommand& launch, const Environment& env, const Paths& folders,
                          const std::string& project_folder, const std::string& mcp_url, const InjectOptions& opts) {
  CheckedFolder checked = checked_project_folder(env, folders, project_folder);
  // A refused folder ends the call before anything is written.
  if (checked.problem) return all_failed(*checked.problem);
  const fs::path& folder = checked.folder;
  ProjectMeta meta = project_meta_of(opts, folder, folders.home);
  // Without a slug from the caller or the registry the folder name becomes one: "My Shop" gives
  // "my-shop".
  std::string slug = meta.slug ? *meta.slug : str::replace_all(str::lower(folder.filename().string()), " ", "-");

  Result result;
  write_platform_entries(launch, env, folders, folder, mcp_url, result);
  write_briefing(folder, combined_briefing(opts.global_briefing, opts.agent_briefing), result);
  write_cursor_deploy_rule(env, folders, folder, slug, meta, result);
  write_agents_section(env, folders, folder, slug, meta, result);
  write_skeletons(folder, meta, result);
  return result.to_json();
}

// The project files that inject_agent_configs may create or update, relative to the project
// folder. A new row in kPlatforms is included by itself; another kind of file has to be added to
// the list below by hand. The shared settings file that remove_legacy_entry edits is not among
// them.
const std::vector<std::string>& written_paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (const auto& pf : kPlatforms) out.push_back(pf.file);
    for (const char* f :
         {".claude/settings.local.json", ".cursor/rules/tessaryn-briefing.mdc", ".cursor/rules/tessaryn-deploy.mdc",
          "CLAUDE.md", "AGENTS.md", "APP_BOOTSTRAP.md", "APP_FEATURES.md"})
      out.push_back(f);
    return out;
  }();
  return paths;
}

json backfill_all_projects(mcp_proxy::LaunchCommand& launch, const Environment& env, const Paths& folders,
                           const json& projects, const std::string& mcp_url) {
  json summary = json::object();
  if (!projects.is_array()) return summary;
  // Read once, so every project of this run gets the same global briefing.
  std::optional<std::string> global = read_global_briefing(folders.data);
  size_t index = 0;
  for (const auto& p : projects) {
    // Counted before entries are passed over, so "project 3" means the third place in the registry
    // even if the second is no object.
    ++index;
    if (!p.is_object()) continue;
    std::optional<std::string> folder =
        first_text(ja::scalar_text(p, "projectFolder"), ja::scalar_text(p, "project_folder"));
    // The key in the summary is the name, else the id, the folder or the position. Two projects
    // with the same key share one place, and the later one stays.
    std::optional<std::string> key = trimmed_or_none(ja::scalar_text(p, "name"));
    if (!key) key = trimmed_or_none(ja::scalar_text(p, "id"));
    if (!key) key = folder;
    if (!key) key = "project " + std::to_string(index);
    if (!folder) {
      summary[*key] = {{"status", "skipped"}, {"reason", "no projectFolder"}};
      continue;
    }
    InjectOptions opts{
        .agent_briefing = first_text(ja::scalar_text(p, "agentBriefing"), ja::scalar_text(p, "agent_briefing")),
        .global_briefing = global,
        .project_slug = first_text(ja::scalar_text(p, "slug"), ja::scalar_text(p, "id")),
        .project_name = trimmed_or_none(ja::scalar_text(p, "name")),
        .project_domain = trimmed_or_none(ja::scalar_text(p, "domain")),
        .projects = &projects};
    json result = inject_agent_configs(launch, env, folders, *folder, mcp_url, opts);
    // "partial" covers any recorded error, including a folder refused as a whole under "_all".
    json entry = {{"status", result["errors"].empty() ? "ok" : "partial"}};
    for (const auto& [k, v] : result.items()) entry[k] = v;
    summary[*key] = entry;
  }
  return summary;
}

}  // namespace zom::agent_config
