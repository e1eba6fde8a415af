// The knowledge and release-notes tools: the Knowledge Base operations and the release-notes
// operations called in process, with the tools' own checks before each call.
#pragma once

#include <optional>
#include <vector>

#include "base/tenant.h"
#include "features/mcp/tool.h"

namespace zom::mcp {

// Whose knowledge and chunks a tool call reads and writes: call_tenant below; none for a self-host
// caller without an organisation (or one the authenticator no longer resolves), whom the tools answer
// kNoOrganisation.
std::optional<tenant::Tenant> owning_tenant(const Call& c);
inline constexpr const char* kNoOrganisation = "Could not resolve organization membership";

// knowledge.search, knowledge.read, knowledge.create, knowledge.update, knowledge.dataLocation
std::vector<Tool> knowledge_tools();
// release_notes.add, release_notes.update
std::vector<Tool> release_note_tools();

// Whose projects a tool call reaches: the authenticator's tenant of the call's caller (of its MCP
// request when it has none: local mode). The registry lookups of the release-notes and content tools go
// through it.
tenant::Tenant call_tenant(const Call& c);

}  // namespace zom::mcp
