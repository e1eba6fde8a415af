/*
 * Turns a server entry, a JSON object describing how a client reaches the MCP server, into text
 * that a user can run. claude_code_command passes the entry's command and each argument through
 * posix_word, so a POSIX shell splits the line back into the same words. setup_script embeds the
 * whole entry in a Node.js program that merges it into Cursor's configuration on the user's own
 * machine. The functions keep no state and touch no files themselves; file access happens when the
 * script runs.
 */
#include "features/mcp_api/client_config.h"

#include "base/json_access.h"
#include "base/strings.h"
#include "http/cors.h"

namespace zom::mcp_api {

namespace {

// Bytes outside the listed ASCII set, including each byte of a UTF-8 sequence, give false and so
// force quoting of the whole word.
bool bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string posix_word(const std::string& text) {
  // The loop below would leave `bare` true for empty text and return nothing, so the argument
  // would vanish from the command line.
  if (text.empty()) return "''";
  bool bare = true;
  for (char c : text) bare = bare && bare_char(c);
  if (bare) return text;
  // A single-quoted shell string cannot contain a single quote, so each one closes the string,
  // adds a double-quoted ' and opens it again: it's becomes 'it'"'"'s'.
  return "'" + str::replace_all(text, "'", "'\"'\"'") + "'";
}

json claude_code_command(const json& entry) {
  // An entry without a string command gives JSON null, which callers can put straight into an
  // answer. Missing or non-array args are no error: the line then ends after the command.
  if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string()) return nullptr;
  std::string line = "claude mcp add tessaryn --scope user -- " + posix_word(entry["command"].get<std::string>());
  if (auto args = entry.find("args"); args != entry.end() && args->is_array()) {
    for (const auto& a : *args) line += " " + posix_word(json_access::as_text(a));
  }
  return line;
}

std::string setup_script(const json& entry) {
  // The entry goes in as JSON text (ASCII only), which is a valid JavaScript expression.
  const std::string literal = entry.dump(2, ' ', true, json::error_handler_t::replace);
  // The script makes all its checks on the existing content before it creates or writes anything,
  // so a refusal changes nothing. A missing file (ENOENT) counts as an empty configuration. The
  // chmod after the write is needed because the umask can narrow the mode given at creation: 0o666
  // under umask 022 would come out as 0o644.
  return "#!/usr/bin/env node\n"
         "// Tessaryn: adds the Tessaryn MCP server to Cursor's user configuration (~/.cursor/mcp.json).\n"
         "'use strict';\n"
         "const fs = require('fs');\n"
         "const os = require('os');\n"
         "const path = require('path');\n"
         "\n"
         "const entry = " +
         literal +
         ";\n"
         "const dir = path.join(os.homedir(), '.cursor');\n"
         "const file = path.join(dir, 'mcp.json');\n"
         "\n"
         "function fail(reason) {\n"
         "  console.error('Tessaryn MCP not configured: ' + file + ' ' + reason + '; it was left unchanged.');\n"
         "  process.exit(1);\n"
         "}\n"
         "\n"
         "let config = {};\n"
         "let text = null;\n"
         "try {\n"
         "  text = fs.readFileSync(file, 'utf8');\n"
         "} catch (err) {\n"
         "  if (err.code !== 'ENOENT') fail('could not be read (' + err.code + ')');\n"
         "}\n"
         "if (text !== null) {\n"
         "  try {\n"
         "    config = JSON.parse(text);\n"
         "  } catch (err) {\n"
         "    fail('is not valid JSON');\n"
         "  }\n"
         "  if (config === null || typeof config !== 'object' || Array.isArray(config)) fail('does not hold a JSON "
         "object');\n"
         "}\n"
         "let servers = config.mcpServers;\n"
         "if (servers === undefined || servers === null) servers = {};\n"
         "if (typeof servers !== 'object' || Array.isArray(servers)) fail('has an mcpServers that is not an object');\n"
         "servers.tessaryn = entry;\n"
         "config.mcpServers = servers;\n"
         "\n"
         "// Written beside the target and renamed over it, with the mode the file had (it may hold other\n"
         "// servers' tokens); a link is followed, so it stays a link.\n"
         "fs.mkdirSync(dir, { recursive: true, mode: 0o700 });\n"
         "let target = file;\n"
         "let mode = 0o600;\n"
         "if (text !== null) {\n"
         "  target = fs.realpathSync(file);\n"
         "  mode = fs.statSync(target).mode & 0o7777;\n"
         "}\n"
         "const tmp = path.join(path.dirname(target), '.mcp.json.' + process.pid + '.tmp');\n"
         "try {\n"
         "  fs.writeFileSync(tmp, JSON.stringify(config, null, 2) + '\\n', { mode, flag: 'wx' });\n"
         "  fs.chmodSync(tmp, mode);\n"
         "  fs.renameSync(tmp, target);\n"
         "} catch (err) {\n"
         "  try { fs.unlinkSync(tmp); } catch (_) {}\n"
         "  console.error('Tessaryn MCP not configured: could not write ' + file + ' (' + err.code + ')');\n"
         "  process.exit(1);\n"
         "}\n"
         "console.log('Tessaryn MCP configured at', file);\n"
         "console.log('Restart Cursor to use it.');\n";
}

}  // namespace zom::mcp_api
