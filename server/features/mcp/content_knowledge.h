// The knowledge and release-notes tools: the Knowledge Base operations and the release-notes
// operations called in process, with the tools' own checks before each call.
#pragma once

#include <optional>
#include <vector>

#include "base/tenant.h"
#include "features/mcp/tool.h"

namespace zom::mcp {

// knowledge.search, knowledge.read, knowledge.create, knowledge.update, knowledge.dataLocation
std::vector<Tool> knowledge_tools();
// release_notes.add, release_notes.update
std::vector<Tool> release_note_tools();

}  // namespace zom::mcp
