// Which tool families this build carries, and the table they make in list order.
#include "features/mcp/families.h"

#include <map>
#include <stdexcept>

namespace zom::mcp {

namespace {

// The part of the backend a tool of a missing family needs, as its answer names it.
std::string feature_of(const std::string& name) {
  // The order counts: server.sqliteQuery also starts with "server.", so its exact test must come
  // before that prefix.
  if (name.rfind("notes.", 0) == 0) return "the notes tools";
  if (name.rfind("chunks.", 0) == 0) return "the chunk tools";
  if (name == "server.sqliteQuery") return "the remote SQLite reader";
  if (name.rfind("server.", 0) == 0) return "the remote server tools";
  return "the content tools";
}

Tool stand_in(const std::string& name) {
  Tool t;
  t.name = name;
  t.description = "Not available in this build of Tessaryn: answers an error and does nothing.";
  // `name` is captured by copy because the function outlives this call.
  t.run = [name](const Call&) { return not_built(name, feature_of(name)); };
  return t;
}

}  // namespace

std::vector<Tool> order_tools(std::vector<Tool> given) {
  std::map<std::string, size_t> wanted;
  for (size_t i = 0; i < std::size(kToolOrder); ++i) wanted[kToolOrder[i]] = i;
  std::vector<std::optional<Tool>> slots(std::size(kToolOrder));
  for (Tool& t : given) {
    auto it = wanted.find(t.name);
    if (it == wanted.end()) throw std::logic_error("MCP tool '" + t.name + "' is not in the tool list");
    if (slots[it->second]) throw std::logic_error("MCP tool '" + t.name + "' is defined twice");
    if (!t.run) throw std::logic_error("MCP tool '" + t.name + "' has nothing to run");
    // The move comes last because the checks above still read the tool's name and function.
    slots[it->second] = std::move(t);
  }
  std::vector<Tool> table;
  table.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) table.push_back(slots[i] ? std::move(*slots[i]) : stand_in(kToolOrder[i]));
  return table;
}

std::vector<Tool> assemble_tools() {
  std::vector<Tool> all;
  // The braced list compiles only while all family functions share one signature.
  for (auto family : {project_tools, content_tools, note_tools, chunk_tools, server_tools, sqlite_tools}) {
    std::vector<Tool> tools = family();
    for (Tool& t : tools) all.push_back(std::move(t));
  }
  return order_tools(std::move(all));
}

}  // namespace zom::mcp
