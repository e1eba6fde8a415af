// The tool table of the MCP endpoint: every family's tools put in the list order.
#pragma once

#include <vector>

#include "features/mcp/tool.h"

namespace zom::mcp {

// The tools in kToolOrder. A name no family of this build provides gets a tool that answers
// not_built and calls nothing. Throws std::logic_error when a family gives a name twice or a name
// outside the list: the endpoint is then not mounted.
std::vector<Tool> assemble_tools();

// The table of `given` in kToolOrder, with the stand-ins filled in (assemble_tools with its families).
std::vector<Tool> order_tools(std::vector<Tool> given);

}  // namespace zom::mcp
