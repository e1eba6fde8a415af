#include "services/agent_config/deploy_guidance.h"

#include <cctype>

#include "base/strings.h"

namespace zom::agent_config {

namespace {

std::string capitalised(const std::string& word) {
  std::string out = str::lower(word);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string trimmed_domain(const std::optional<std::string>& domain) {
  return domain ? str::trim(*domain) : std::string();
}

}  // namespace

std::string display_name(const std::string& project_slug, const std::optional<std::string>& project_name) {
  std::string name = project_name ? str::trim(*project_name) : std::string();
  if (!name.empty()) return name;
  std::vector<std::string> words = str::split(str::replace_all(project_slug, "-", " "), ' ');
  for (auto& w : words) w = capitalised(w);
  return str::trim(str::join(words, " "));
}

std::string render_cursor_deploy_rule(const std::string& project_slug, const std::optional<std::string>& project_name,
                                      const std::optional<std::string>& project_domain) {
  const std::string& s = project_slug;
  const std::string n = display_name(project_slug, project_name);
  const std::string d = trimmed_domain(project_domain);
  std::string t;
  t += "---\n";
  t += "description: Tessaryn MCP deploy channel for " + n + "\n";
  t += "alwaysApply: true\n";
  t += "---\n\n";
  t += "# Tessaryn deploy (" + s + ")\n\n";
  t += "<!-- Managed by Tessaryn project sync — edits here are overwritten on next sync. -->\n\n";
  t += "This workspace deploys through **Tessaryn MCP** (`.cursor/mcp.json` → Tessaryn's `mcp_proxy.py` over "
       "stdio). The Tessaryn repository itself does not need to be open in Cursor.\n\n";
  t += "- **Project slug**: `" + s + "`\n";
  if (!d.empty()) t += "- **Production domain**: `" + d + "`\n";
  t += "- **MCP server in Cursor**: `user-tessaryn` / `tessaryn`\n";
  t += "- **Prerequisite**: the Tessaryn desktop app must be running on this machine. There is no fixed URL to "
       "check: the app takes a free port at every launch, and the MCP entry runs a proxy that finds the live "
       "backend. If the `tessaryn` tools are missing, the app is not running: ask the user to start it, then "
       "restart the editor (the editor starts MCP servers only when it starts).\n\n";
  t += "## When to deploy\n\n";
  t += "Deploy only when the user explicitly asks for it, never on your own initiative. A separate "
       "`deploy-signoff` rule may end a coding task with a deploy scope line: it tells the user what changed and "
       "is not a deploy command.\n\n";
  t += "## MCP tools\n\n";
  t += "| Tool | Use |\n";
  t += "|------|-----|\n";
  t += "| `projects_get` | Confirm the slug and domain |\n";
  t += "| `deploy_validate` | Optional pre-flight check |\n";
  t += "| `deploy_start` | Run the deploy |\n";
  t += "| `deploy_status` / `deploy_logs` | Monitor a running deploy |\n";
  t += "| `knowledge.search` / `knowledge.read` | Check Tessaryn Knowledge before solving recurring setup, deploy "
       "or operations problems |\n";
  t += "| `knowledge.create` | Save durable runbooks, setup procedures, fixes and gotchas |\n";
  t += "| `knowledge.update` | Correct or extend an entry found with search and read |\n";
  t += "| `knowledge.dataLocation` | Inspect the Knowledge storage path only |\n";
  t += "| `chunks.list` / `chunks.read` | Check reusable implementation patterns first; use the short references "
       "such as `chk-0001` from the list |\n";
  t += "| `chunks.create` | Create a user Chunk when none covers the pattern |\n";
  t += "| `chunks.update` | Update a user Chunk |\n";
  t += "| `chunks.fork` | Fork a factory Chunk before editing it |\n";
  t += "| `chunks.dataLocation` | Inspect the Chunk storage paths only |\n\n";
  t += "Tool names are canonically dotted (`deploy.status`, `deploy.logs`); some clients show them with "
       "underscores (`deploy_status`, `deploy_logs`). Use whichever names the tool list shows.\n\n";
  t += "## Knowledge capture\n\n";
  t += "1. Search first with `knowledge.search`.\n";
  t += "2. Read likely matches with `knowledge.read`.\n";
  t += "3. When an entry already covers the topic, update it with `knowledge.update`.\n";
  t += "4. Otherwise create one with `knowledge.create`: a specific title, a full Markdown body, a category and "
       "lower-case tags.\n";
  t += "5. Use `knowledge.dataLocation` only to verify the storage path.\n\n";
  t += "User Knowledge is owned by the VEK node and shown in Tessaryn's **My KB** tab from "
       "`~/Olvanor/Library/knowledge`. Never write Knowledge Markdown directly into Tessaryn's legacy "
       "`data/knowledge` folders.\n\n";
  t += "## Chunk capture\n\n";
  t += "1. List first with `chunks.list`.\n";
  t += "2. Read likely matches with `chunks.read`.\n";
  t += "3. When a user Chunk already covers the pattern, update it with `chunks.update`.\n";
  t += "4. Factory Chunks are read-only: fork them with `chunks.fork` before editing.\n";
  t += "5. Create a new Chunk with `chunks.create` only when none covers the pattern.\n";
  t += "6. Add an extension with `chunks.create(..., extends=\"<parent_chunk_ref>\")`, or attach an existing user "
       "Chunk as one with `chunks.update(..., extends=\"<parent_chunk_ref>\")`.\n";
  t += "7. Use `chunks.dataLocation` only to verify paths.\n\n";
  t += "User Chunks are shown in Tessaryn's **My Chunks** tab from `~/Olvanor/Library/chunks`. In prompts use the "
       "short `ref` from `chunks.list`; UUIDs are accepted as a fallback. Never write Chunk Markdown directly into "
       "Tessaryn's data folders.\n\n";
  t += "## Mapping sign-off → `deploy_start`\n\n";
  t += "Call `deploy_start` with `project_id=\"" + s + "\"` and these arguments:\n\n";
  t += "| User / sign-off intent | Arguments |\n";
  t += "|------------------------|-----------|\n";
  t += "| Frontend only | `frontend=true`, `backend=false`, `migrations=false` |\n";
  t += "| Frontend and backend | `frontend=true`, `backend=true`, `migrations=false` |\n";
  t += "| Backend with migrations | `frontend=false`, `backend=true`, `migrations=true` |\n\n";
  t += "Do **not** use manual `systemctl`, raw `git push` to prod, or `server/zom/deploy/README.md` steps unless "
       "the user explicitly opts out of Tessaryn.\n";
  return t;
}

std::string render_agents_md_section(const std::string& project_slug, const std::optional<std::string>& project_name,
                                     const std::optional<std::string>& project_domain) {
  const std::string& s = project_slug;
  const std::string n = display_name(project_slug, project_name);
  const std::string d = trimmed_domain(project_domain);
  std::string t;
  t += "## Tessaryn deploy (" + s + ")\n\n";
  t += n + " is deployed via **Tessaryn MCP**, not by opening the Tessaryn repo in this workspace.\n\n";
  t += "| Item | Value |\n";
  t += "|------|-------|\n";
  t += "| MCP slug | `" + s + "` |\n";
  t += "| Domain | " + (d.empty() ? std::string("see Tessaryn project") : "`" + d + "`") + " |\n";
  t += "| Cursor rule | `.cursor/rules/tessaryn-deploy.mdc` |\n";
  t += "| MCP config | `.cursor/mcp.json` → `mcp_proxy.py` (stdio; it finds Tessaryn's port itself) |\n\n";
  t += "Deploy only when the user asks. Call `deploy_start` with `project_id=\"" + s +
       "\"` and the flag mapping of the Cursor rule; monitor with `deploy.status` / `deploy_status` and "
       "`deploy.logs` / `deploy_logs`, whichever names your client exposes.\n\n";
  t += "**Knowledge capture:** use `knowledge.search`, `knowledge.read`, `knowledge.create`, `knowledge.update` and "
       "`knowledge.dataLocation` for durable runbooks, setup procedures, fixes and gotchas. User Knowledge is owned "
       "by the VEK node at `~/Olvanor/Library/knowledge`; never write into the legacy `data/knowledge` folders.\n\n";
  t += "**Chunk capture:** use `chunks.list`, `chunks.read`, `chunks.create`, `chunks.update`, `chunks.fork` and "
       "`chunks.dataLocation`. In prompts use short references: root Chunks like `chk-0001`, extensions like "
       "`chk-0001a`; UUIDs are accepted as a fallback. Make an extension with `extends=\"<parent_chunk_ref>\"` on "
       "`chunks.create`, and attach or move one with `chunks.update`. User Chunks live at "
       "`~/Olvanor/Library/chunks`; fork factory Chunks before editing them.\n\n";
  t += "These files are refreshed for every project with a `projectFolder` when you save in the Tessaryn UI, use "
       "Settings → sync projects to MCP, after a successful deploy, or with the MCP tool "
       "`tessaryn.injectAgentConfigs`.\n";
  return t;
}

}  // namespace zom::agent_config
