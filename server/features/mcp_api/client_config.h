// What the /api/mcp routes hand to MCP clients: the MCP address a request reached us at, the Claude
// Code command line that registers the server entry, and the Node.js set-up script for Cursor.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "http/request.h"
#include "services/agent_config/agent_config.h"

namespace zom::mcp_api {

using agent_config::mcp_url_of;

using json = nlohmann::ordered_json;

// One word for a POSIX shell, as Python's shlex.quote writes it: bare when every character is one of
// A-Z a-z 0-9 _ @ % + = : , . / -, else in single quotes with each ' written as '"'"'; '' when empty.
std::string posix_word(const std::string& text);

// "claude mcp add tessaryn --scope user -- " and the entry's command and arguments as POSIX words,
// joined by single blanks; null when the entry has no command (a URL entry).
json claude_code_command(const json& entry);

// A Node.js program that puts `entry` under mcpServers.tessaryn of ~/.cursor/mcp.json, keeping every
// other key and server and the file's mode. A file that does not parse, is no JSON object or has a
// non-object mcpServers is left alone: the script prints why and exits 1.
std::string setup_script(const json& entry);

}  // namespace zom::mcp_api
