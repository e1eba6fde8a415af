// The MCP endpoint: JSON-RPC 2.0 over stateless streamable HTTP with JSON answers only (no session id,
// no event stream). It checks each POST, answers initialize, ping and the tool methods, checks a
// call's arguments against the tool's list, applies the administrator rule of the server tools in
// self-host mode, and logs one audit line per tool call.
//
//   auto endpoint = std::make_shared<Endpoint>(s, assemble_tools());
//   r.post("/", [endpoint](http::Request& req) { return endpoint->post(req); });
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "features/mcp/tool.h"
#include "http/response.h"

namespace zom::mcp {

// What every client is told at initialisation.
extern const char* const kInstructions;

// The protocol versions answered as asked; any other gets the first.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// A JSON text as the endpoint writes it: non-ASCII characters as \u escapes, invalid UTF-8 replaced.
std::string ascii_json(const json& value, int indent = -1);

// The input schema tools/list shows for an argument list.
json input_schema(const std::vector<Arg>& args);

// The arguments of a call checked against the list, with the defaults filled in; or the text naming
// the first missing or mistyped argument.
struct CheckedArgs {
  json args;
  std::string problem;
};
CheckedArgs check_arguments(const std::vector<Arg>& list, const json& given);

// Whether a tool acts on servers: in self-host mode only an administrator may call it.
bool needs_administrator(const std::string& tool);

class Endpoint {
 public:
  // Builds the tools/list answer once. Throws std::logic_error for a table with a repeated name.
  Endpoint(Services& s, std::vector<Tool> tools);

  http::Response post(http::Request& req) const;
  const std::vector<Tool>& tools() const { return tools_; }
  // The tools/list result as sent.
  const std::string& tools_list() const { return tools_list_; }

 private:
  json call_tool(http::Request& req, const json& params) const;
  json run_tool(const Tool& tool, Call& call) const;

  Services& s_;
  std::vector<Tool> tools_;
  std::unordered_map<std::string, size_t> index_;
  std::string tools_list_;
};

// 405 with Allow: POST, for GET and DELETE (no event stream, no session to end).
http::Response method_not_allowed(http::Request& req);

}  // namespace zom::mcp
