/*
 * Holds the catalogue of agent tools as one constant table and answers questions about it: a
 * tool's definition, its confirmation policy, its roles, its MCP name and whether a given context
 * lets it run. The table is built from positional rows on first use and stays unchanged
 * afterwards, so lookups hand out references and pointers into it and no set-up call is needed.
 * Availability is kept apart from the table, in a map from tool id to a predicate that reads flags
 * of the context JSON. The two are joined only by the id string, which therefore has to be spelled
 * the same in both. Nothing here runs a tool; the functions only describe and judge.
 */
#include "services/agent_tools/registry.h"
#include "base/json_access.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace zom::agent_tools {

namespace ja = json_access;

namespace {

using Opt = std::optional<std::string>;

// Role letters of the table: O observer, P planner, C coder, D deploy, B debug, S server ops, A admin.
std::vector<std::string> roles_of(const std::string& letters) {
  // Built once and shared by all rows. The letters follow the same order as builtin_role_ids,
  // which is also the order the rows write them in.
  static const std::map<char, const char*> names = {{'O', kRoleObserver}, {'P', kRolePlanner}, {'C', kRoleCoder},
                                                    {'D', kRoleDeploy},   {'B', kRoleDebug},   {'S', kRoleServerOps},
                                                    {'A', kRoleAdmin}};
  std::vector<std::string> out;
  // The result keeps the order of the letters: "DA" gives kRoleDeploy, then kRoleAdmin. A letter
  // outside the map makes at() throw std::out_of_range. The exception passes through build_table
  // and leaves the static in table() uninitialised, so one mistyped letter makes every lookup in
  // the table fail, not just that row.
  for (char c : letters) out.push_back(names.at(c));
  return out;
}

// Shorthand for the input lists of the rows. The first two arguments are both strings, so swapping
// name and type still compiles and shows up only in the JSON.
ToolInput in(std::string name, std::string type, bool required, std::string description) {
  return {std::move(name), std::move(type), required, std::move(description)};
}

// Input descriptions that several rows share, kept in one place so that the same kind of id reads
// alike in every tool that takes it.
const char* kProjectId = "Project id or slug.";
const char* kDeployId = "Deploy job id.";
const char* kConnectionId = "Saved server connection id.";
const char* kChunkId = "Chunk id.";

// One line of the table, filled by position from a braced list. Most neighbouring fields are
// strings, so two values in the wrong order compile without complaint. The bool `confirm` is the
// one fixed marker: id to risk stand before it, impact, mode and roles after it.
struct Row {
  std::string id, label, category, description, risk;
  bool confirm;
  std::string impact, mode, roles;
  std::vector<ToolInput> inputs;
  std::string output;
  Opt ui, mcp, api, notes;
};

// Every row is built here, with the defaults of a definition filled in.
ToolDefinition tool_(Row r) {
  // Row has no field for `enabled` or `status`, so both keep the values that ToolDefinition gives
  // them. Disabling a single tool from the table would need a new Row field and an assignment
  // here.
  ToolDefinition t;
  t.tool_id = std::move(r.id);
  t.label = std::move(r.label);
  t.category = std::move(r.category);
  t.description = std::move(r.description);
  t.risk_level = std::move(r.risk);
  t.requires_confirmation = r.confirm;
  t.impact = std::move(r.impact);
  t.execution_mode = std::move(r.mode);
  // The only field that is translated and not just moved: the role letters become full role ids,
  // so allows_role compares ids and never sees letters.
  t.default_allowed_roles = roles_of(r.roles);
  t.inputs = std::move(r.inputs);
  t.output_shape_summary = std::move(r.output);
  t.related_ui_action = std::move(r.ui);
  t.related_mcp_tool = std::move(r.mcp);
  t.related_api = std::move(r.api);
  t.notes = std::move(r.notes);
  return t;
}

// Marks an optional field of a row as absent. to_json turns it into null, and for the MCP field it
// also keeps the tool out of the name list and the index.
const Opt none = std::nullopt;

// The order of the add calls is the order in which get_all_tools, all_tools_json and
// get_available_tools_for_context list the tools. Risk and confirmation go together in the rows:
// each "low" row has false, each "medium" or "high" row has true. Nothing enforces this, so a new
// row has to keep it by hand. Every row also includes the letter A.
std::vector<ToolDefinition> build_table() {
  std::vector<ToolDefinition> t;
  // Takes the Row by value so that its strings can be moved through tool_ into the vector without
  // a further copy.
  auto add = [&](Row r) { t.push_back(tool_(std::move(r))); };
  // How a row reads: after the id, label, category, description and risk come the confirm flag,
  // impact, mode and role letters, then the inputs, the output summary and four optional fields in
  // the order ui, mcp, api, notes. Here `{}` means no inputs and appears in the JSON as an empty
  // array, and only the api field of the four is set.
  add({"get_system_version",
       "Get system version",
       "inspection",
       "Report the running Tessaryn version and platform metadata.",
       "low",
       false,
       "read_only",
       "read_only",
       "OPCDBSA",
       {},
       "JSON with version, platform metadata, optional build_id.",
       none,
       none,
       "GET /health",
       none});
  add({"get_server_health",
       "Get project health",
       "inspection",
       "Read the recorded health samples of a project.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBA",
       {in("project_id", "string", true, kProjectId)},
       "JSON with the project's health samples.",
       none,
       "health.getHistory",
       "GET /api/deploy/health-history",
       none});
  add({"get_project_info",
       "Get project metadata",
       "project_ops",
       "Read one registered project's metadata.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBA",
       {in("project_id", "string", true, kProjectId)},
       "JSON project record.",
       none,
       "projects.get",
       none,
       none});
  add({"list_projects",
       "List projects",
       "project_ops",
       "List the projects registered with Tessaryn.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBA",
       {},
       "JSON list of projects.",
       none,
       "projects.list",
       none,
       none});
  add({"get_deploy_status",
       "Get deploy job status",
       "deployment",
       "Read the status of a deploy job.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBA",
       {in("deploy_id", "string", true, kDeployId)},
       "JSON job status, progress and latest log line.",
       none,
       "deploy.status",
       "GET /api/deploy/progress/{job_id}",
       none});
  add({"get_deploy_history",
       "Get deploy history",
       "deployment",
       "List past deploys with their versions and outcomes.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBA",
       {in("limit", "integer", false, "Maximum entries returned.")},
       "JSON list of deploy history entries.",
       none,
       "deploy.history",
       none,
       none});
  add({"deploy_validate",
       "Validate deploy readiness",
       "deployment",
       "Check whether a project is ready to deploy.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBA",
       {in("project_id", "string", true, kProjectId)},
       "JSON ready, blocking_issues, warnings.",
       none,
       "deploy.validate",
       none,
       none});
  // Starting a deploy is limited to the deploy and admin roles, while the read-only deploy tools
  // around it are open to more. The three boolean inputs are optional; only project_id is marked
  // as required.
  add({"deploy_project",
       "Deploy project",
       "deployment",
       "Deploy a project to its linked server.",
       "medium",
       true,
       "operational",
       "mcp_bridge",
       "DA",
       {in("project_id", "string", true, kProjectId), in("frontend", "boolean", false, "Deploy the frontend."),
        in("backend", "boolean", false, "Deploy the backend."), in("migrations", "boolean", false, "Run migrations.")},
       "JSON with job_id, started status.",
       "deploy",
       "deploy.start",
       none,
       none});
  add({"get_deploy_logs",
       "Get deploy logs",
       "deployment",
       "Read the log lines of a deploy job.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBA",
       {in("deploy_id", "string", true, kDeployId)},
       "JSON job_id and logs text.",
       none,
       "deploy.logs",
       none,
       none});
  add({"get_install_history",
       "Get remote install history",
       "server_lifecycle",
       "List finished remote installs of the Tessaryn server.",
       "low",
       false,
       "read_only",
       "existing_action",
       "OPCBSA",
       {},
       "JSON list of install summaries.",
       "install_server_history",
       none,
       "GET /api/remote-install/history",
       none});
  add({"get_reconcile_history",
       "Get reconcile history",
       "server_lifecycle",
       "List past server reconcile runs.",
       "low",
       false,
       "read_only",
       "existing_action",
       "OPCBSA",
       {},
       "JSON list of reconcile summaries.",
       none,
       none,
       "GET /api/server-reconcile/history",
       none});
  // Although the scan itself is read-only, its availability rule is the strictest kind for a
  // self-host context: it wants an SSH context and an administrator as well.
  add({"reconcile_server",
       "Reconcile with server",
       "server_lifecycle",
       "Compare expected Tessaryn state vs SSH host facts (read-only scan).",
       "low",
       false,
       "read_only",
       "existing_action",
       "OPCBSA",
       {in("connection_id", "string", true, kConnectionId), in("install_dir", "string", false, "Install directory.")},
       "JSON with drift, repair_guidance, knowledge_suggestions (KB), expected/actual.",
       "reconcile_server",
       "server.reconcile",
       "POST /api/server-reconcile/run",
       "Self-host: admin only at API layer."});
  add({"get_server_info",
       "Get server disk info",
       "inspection",
       "Read disk and system facts of a server over SSH.",
       "low",
       false,
       "read_only",
       "internal_helper",
       "PCBSA",
       {in("host", "string", true, "Server host."), in("port", "integer", false, "SSH port.")},
       "JSON disk and system facts.",
       none,
       none,
       "POST /api/deploy/server-info (or equivalent)",
       none});
  // The limits named in these descriptions, such as the row cap and the single SELECT, are text
  // for the caller. The registry stores them but checks no payload against them, so changing the
  // wording here changes no behaviour.
  add({"read_server_sqlite",
       "Read server SQLite database",
       "inspection",
       "Run one bounded SELECT query against a remote SQLite database in immutable read-only mode.",
       "low",
       false,
       "read_only",
       "existing_action",
       "OPCBSA",
       {in("connection_id", "string", true, kConnectionId),
        in("database_path", "string", true, "Path of the database file on the server."),
        in("query", "string", true, "One SELECT statement; writes and chained statements are rejected."),
        in("run_as", "string", false, "www-data by default; root only for protected read-only snapshots."),
        in("max_rows", "integer", false, "Maximum rows returned, capped by Tessaryn."),
        in("timeout", "integer", false, "Seconds before the query is stopped."),
        in("sudo_password", "string", false, "Optional sudo password; used only for this request and never returned.")},
       "JSON columns and bounded rows from an immutable SQLite read.",
       none,
       "server.sqliteQuery",
       none,
       "No remote writes, journal files, or arbitrary privileged shell are permitted by this tool."});
  // Adjacent string literals are joined into one field, which is how the long description spans
  // two lines. The same rule means that a comma lost between two fields merges them and shifts
  // every later value of the row by one place.
  add({"collect_diagnostics",
       "Collect diagnostics bundle",
       "inspection",
       "Collect sanitized read-only troubleshooting evidence for a linked app/server: service status, journal logs, "
       "health checks, proxy checks, disk/memory, and app path/database file state.",
       "low",
       false,
       "read_only",
       "existing_action",
       "OPCDBSA",
       {in("project_id", "string", true, kProjectId),
        in("log_lines", "integer", false, "Journal lines to collect, 50-1000.")},
       "JSON diagnostics bundle with summary and sections.",
       "server_dashboard_diagnostics",
       "server.collectDiagnostics",
       "POST /api/deploy/diagnostics",
       "Read-only SSH evidence collection. Secrets are redacted before returning output."});
  // With no MCP tool named, this row is missing from get_mcp_tool_names and from the MCP index,
  // and can be found only by its tool_id.
  add({"install_tessaryn_server",
       "Install Tessaryn server",
       "server_lifecycle",
       "Provision Tessaryn on a Linux target from the control-plane bundle.",
       "high",
       true,
       "potentially_destructive",
       "existing_action",
       "SA",
       {in("host", "string", true, "Server host."), in("install_dir", "string", false, "TESSARYN_INSTALL_DIR.")},
       "JSON with job_id, started status.",
       "install_server",
       none,
       "POST /api/remote-install/start",
       "Local control-plane only; not exposed as MCP in core."});
  // Takes no inputs. What it needs to know about the target is expected in the context, where its
  // rule looks for SSH or connection flags and for has_install_context.
  add({"update_server_from_local",
       "Update server from local",
       "server_lifecycle",
       "Update a Tessaryn server from this control plane with automatic rollback on failure.",
       "medium",
       true,
       "operational",
       "existing_action",
       "DSA",
       {},
       "JSON with job_id, started status.",
       "update_server_from_local",
       none,
       "POST /api/remote-install/update (or equivalent)",
       none});
  add({"upgrade_server_from_local",
       "Sync upgrade server from local",
       "server_lifecycle",
       "SFTP app/+install/ from this control plane, run install.sh with TESSARYN_UPGRADE=1, then verify. For deploying "
       "fixes from a local dev checkout (distinct from the safe rollback update flow).",
       "medium",
       true,
       "operational",
       "existing_action",
       "DSA",
       {},
       "JSON with job_id, started status.",
       "upgrade_server_from_local",
       none,
       "POST /api/remote-install/upgrade",
       none});
  add({"repair_stack",
       "Repair stack",
       "server_lifecycle",
       "docker compose pull + up under install dir; then verify.",
       "medium",
       true,
       "operational",
       "existing_action",
       "SA",
       {},
       "JSON with job_id, started status.",
       "repair_stack",
       none,
       "POST /api/remote-install/repair",
       none});
  // Impact and confirmation are separate fields: this tool is "operational" and yet low risk with
  // no confirmation, whereas repair_stack has the same impact but is medium risk and has to be
  // confirmed.
  add({"reverify_server",
       "Re-run verification",
       "server_lifecycle",
       "Re-run post-install verification without changing files.",
       "low",
       false,
       "operational",
       "existing_action",
       "CBSA",
       {},
       "JSON with job_id, started status.",
       "reverify_server",
       none,
       "POST /api/remote-install/re-verify",
       none});
  add({"cancel_remote_install_job",
       "Cancel remote install job",
       "server_lifecycle",
       "Cancel a running remote install job.",
       "medium",
       true,
       "operational",
       "existing_action",
       "SA",
       {in("job_id", "string", true, "Remote install job id.")},
       "JSON cancelled and message.",
       none,
       none,
       "POST /api/remote-install/cancel/{job_id}",
       none});
  // All three related fields are absent, so to_json writes null for the UI action, the MCP tool
  // and the API while the keys themselves stay present.
  add({"cancel_deploy_job",
       "Cancel deploy job",
       "deployment",
       "Cancel an in-flight deploy (if supported).",
       "medium",
       true,
       "operational",
       "internal_helper",
       "DA",
       {},
       "JSON cancelled and message.",
       none,
       none,
       none,
       "Availability depends on deploy API support."});
  add({"rollback_deploy_plan",
       "Rollback deploy plan",
       "recovery",
       "Show which checkpoints a project can roll back to.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "CDBA",
       {in("project_id", "string", true, kProjectId)},
       "JSON rollback candidates.",
       none,
       "rollback.plan",
       none,
       none});
  // The confirm_token input is a different thing from the requires_confirmation flag: the token is
  // part of the payload, the flag part of the policy. Its description ties the token to job_id
  // here, but to project_id in zom_drift_sync, so the two rows cannot share one text.
  add({"rollback_deploy",
       "Rollback deploy",
       "recovery",
       "Re-deploy a previous successful checkpoint (rollback.perform).",
       "high",
       true,
       "potentially_destructive",
       "mcp_bridge",
       "DA",
       {in("project_id", "string", true, kProjectId), in("job_id", "string", true, "Checkpoint deploy job id."),
        in("confirm_token", "string", true, "Must equal job_id.")},
       "JSON with job_id, started status.",
       "rollback",
       "rollback.perform",
       none,
       none});
  add({"zom_drift_check",
       "ZOM drift check",
       "project_ops",
       "Compare a project's framework files with the framework core.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "CDBA",
       {in("project_id", "string", true, kProjectId)},
       "JSON drift report.",
       none,
       "drift.zom.check",
       none,
       none});
  // The one row open to the admin role alone. For every other role, tools_for_builtin_role leaves
  // it out and allows_role answers false.
  add({"zom_drift_sync",
       "ZOM drift sync",
       "project_ops",
       "Sync Zavaza Vove into project (requires confirm_token).",
       "high",
       true,
       "potentially_destructive",
       "mcp_bridge",
       "A",
       {in("project_id", "string", true, kProjectId), in("confirm_token", "string", true, "Must equal project_id.")},
       "JSON sync output.",
       none,
       "drift.zom.sync",
       none,
       none});
  add({"list_plugins",
       "List plugins",
       "project_ops",
       "List the script plugins available to run.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCBA",
       {},
       "JSON list of plugins.",
       none,
       "scripts.list",
       none,
       "Plugin system; not folded into core lifecycle — separate execution surface."});
  add({"run_plugin",
       "Run plugin",
       "project_ops",
       "Run a script plugin with its inputs.",
       "medium",
       true,
       "operational",
       "mcp_bridge",
       "CBA",
       {in("plugin_id", "string", true, "Plugin id."), in("inputs", "object", false, "Plugin inputs.")},
       "JSON plugin output.",
       none,
       "scripts.run",
       none,
       none});
  add({"docs_list",
       "List project docs",
       "project_ops",
       "List the documents of a project.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCBA",
       {},
       "JSON list of documents.",
       none,
       "docs.list",
       none,
       none});
  add({"docs_read",
       "Read project doc",
       "project_ops",
       "Read one project document.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCBA",
       {},
       "JSON document content.",
       none,
       "docs.read",
       none,
       none});
  // Held more tightly than notes_create or knowledge_create: medium risk, confirmed, and without
  // the debug role that those two allow.
  add({"docs_write",
       "Write project doc",
       "project_ops",
       "Write or overwrite a doc (requires confirm_token).",
       "medium",
       true,
       "operational",
       "mcp_bridge",
       "CA",
       {},
       "JSON write result.",
       none,
       "docs.write",
       none,
       none});
  add({"pdf_convert_to_text",
       "Convert PDF to text",
       "project_ops",
       "Convert a text-based PDF file into a .txt file for Knowledge/Sources ingestion. Scanned PDFs require OCR and "
       "may "
       "produce little or no text.",
       "low",
       false,
       "operational",
       "mcp_bridge",
       "CBA",
       {in("pdf_path", "string", true, "Path of the PDF file."),
        in("output_path", "string", false, "Optional .txt output path. Defaults beside the PDF."),
        in("overwrite", "boolean", false, "Replace an existing output file.")},
       "JSON output path and character count.",
       none,
       "pdf.convertToText",
       "POST /api/pdf-tools/convert-to-text",
       none});
  add({"notes_search",
       "Search notes",
       "project_ops",
       "Search the user's notes.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCBA",
       {},
       "JSON list of matching notes.",
       none,
       "notes.search",
       none,
       none});
  add({"notes_create",
       "Create note",
       "project_ops",
       "Create a note.",
       "low",
       false,
       "operational",
       "mcp_bridge",
       "CBA",
       {},
       "JSON created note.",
       none,
       "notes.create",
       none,
       none});
  add({"notes_append",
       "Append note",
       "project_ops",
       "Append text to an existing note.",
       "low",
       false,
       "operational",
       "mcp_bridge",
       "CBA",
       {},
       "JSON updated note.",
       none,
       "notes.append",
       none,
       none});
  // Open to all seven roles, unlike the notes and docs searches and lists, which leave out the
  // deploy and server ops roles.
  add({"knowledge_search",
       "Search Knowledge Base",
       "project_ops",
       "Search operational Knowledge Base (troubleshooting, runbooks). Prefer for deploy/server issues before "
       "guessing.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBSA",
       {},
       "JSON list of matching entries.",
       none,
       "knowledge.search",
       "GET /api/knowledge/search",
       none});
  add({"knowledge_read",
       "Read Knowledge Base entry",
       "project_ops",
       "Read one Knowledge Base entry.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBSA",
       {},
       "JSON entry.",
       none,
       "knowledge.read",
       "GET /api/knowledge/{id}",
       none});
  add({"knowledge_create",
       "Add Knowledge Base entry",
       "project_ops",
       "Create a new VEK-owned Knowledge Base entry (title, category, tags, markdown content). Use for reusable "
       "troubleshooting/runbook findings worth surfacing to future agents.",
       "low",
       false,
       "operational",
       "mcp_bridge",
       "CBA",
       {},
       "JSON created entry.",
       none,
       "knowledge.create",
       "POST /api/knowledge",
       none});
  add({"knowledge_update",
       "Update Knowledge Base entry",
       "project_ops",
       "Update an existing Knowledge Base entry.",
       "low",
       false,
       "operational",
       "mcp_bridge",
       "CBA",
       {in("entry_id", "string", true, "Knowledge Base entry id."), in("title", "string", false, "New title."),
        in("content", "string", false, "New markdown content."), in("category", "string", false, "New category."),
        in("tags", "array", false, "New tags."),
        in("status", "string", false, "Review state: unverified, pending_verification, or verified.")},
       "JSON updated entry.",
       none,
       "knowledge.update",
       "PUT /api/knowledge/{id}",
       none});
  add({"knowledge_data_location",
       "Get Knowledge storage location",
       "inspection",
       "Report where Knowledge Base entries are stored.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBSA",
       {},
       "JSON storage location.",
       none,
       "knowledge.dataLocation",
       "GET /api/knowledge/data-location",
       none});
  add({"chunks_list",
       "List Chunks",
       "project_ops",
       "List the user's Chunks.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCBA",
       {},
       "JSON list of Chunks.",
       none,
       "chunks.list",
       "GET /api/chunks",
       none});
  add({"chunks_read",
       "Read Chunk",
       "project_ops",
       "Read one Chunk.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCBA",
       {in("chunk_id", "string", true, kChunkId)},
       "JSON Chunk.",
       none,
       "chunks.read",
       "GET /api/chunks/{chunk_id}",
       none});
  add({"chunks_create",
       "Create Chunk",
       "project_ops",
       "Create a user Chunk.",
       "low",
       false,
       "operational",
       "mcp_bridge",
       "CBA",
       {in("title", "string", true, "Chunk title."), in("content", "string", true, "Chunk content."),
        in("tags", "array", false, "Tags."), in("extends", "string", false, "Parent Chunk id.")},
       "JSON created Chunk.",
       none,
       "chunks.create",
       "POST /api/chunks",
       none});
  // The roles are coder, deploy and admin. The debug role, which may create notes, Chunks and
  // knowledge entries, is not among them.
  add({"release_notes_add",
       "Add Release Note",
       "project_ops",
       "Add a curated entry to a project's public-facing Release Notes, referencing a version that a real deploy "
       "actually confirmed (look it up via deploy.history first -- never guess a version number). Release Notes is a "
       "hand-curated subset of Deploy History, not a mirror of every version bump.",
       "low",
       false,
       "operational",
       "mcp_bridge",
       "CDA",
       {in("project_id", "string", true, kProjectId),
        in("version", "string", true,
           "The confirmed version this entry documents -- from deploy.history, never guessed."),
        in("title", "string", false, "Entry title."), in("notes", "string", false, "Entry text.")},
       "JSON created release note.",
       none,
       "release_notes.add",
       "POST /api/projects/{project_id}/release-notes",
       none});
  add({"release_notes_update",
       "Update Release Note",
       "project_ops",
       "Update a curated Release Notes entry.",
       "low",
       false,
       "operational",
       "mcp_bridge",
       "CDA",
       {in("project_id", "string", true, kProjectId), in("note_id", "string", true, "Release note id."),
        in("title", "string", false, "Entry title."), in("notes", "string", false, "Entry text.")},
       "JSON updated release note.",
       none,
       "release_notes.update",
       "PUT /api/projects/{project_id}/release-notes/{note_id}",
       none});
  add({"chunks_update",
       "Update Chunk",
       "project_ops",
       "Update an existing user Chunk. Can set extends to attach or reassign it as a parent Chunk extension. Factory "
       "Chunks are read-only and must be forked first.",
       "low",
       false,
       "operational",
       "mcp_bridge",
       "CBA",
       {in("chunk_id", "string", true, kChunkId), in("title", "string", false, "New title."),
        in("content", "string", false, "New content."), in("tags", "array", false, "New tags."),
        in("extends", "string", false, "Parent Chunk id.")},
       "JSON updated Chunk.",
       none,
       "chunks.update",
       "PUT /api/chunks/{chunk_id}",
       none});
  add({"chunks_fork",
       "Fork Chunk",
       "project_ops",
       "Fork a Chunk into an editable user copy.",
       "low",
       false,
       "operational",
       "mcp_bridge",
       "CBA",
       {in("chunk_id", "string", true, kChunkId)},
       "JSON forked Chunk.",
       none,
       "chunks.fork",
       "POST /api/chunks/{chunk_id}/fork",
       none});
  add({"chunks_data_location",
       "Get Chunks storage location",
       "inspection",
       "Report where Chunks are stored.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBSA",
       {},
       "JSON storage location.",
       none,
       "chunks.dataLocation",
       "GET /api/chunks/data-location",
       none});
  add({"tessaryn_search",
       "Cross search",
       "project_ops",
       "Search projects, notes, knowledge and Chunks at once.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCBA",
       {},
       "JSON grouped search results.",
       none,
       "tessaryn.search",
       none,
       none});
  // Declares no inputs, yet its rule asks for a project and a saved server connection. The rule
  // reads these from the context flags, never from a payload.
  add({"iac_export",
       "Export IaC",
       "project_ops",
       "Export a project's infrastructure as code.",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "CDBA",
       {},
       "JSON export files.",
       none,
       "iac.export",
       none,
       none});
  add({"get_capabilities",
       "MCP capabilities",
       "inspection",
       "Meta: list MCP tool names and Tessaryn version (for IDE agents).",
       "low",
       false,
       "read_only",
       "mcp_bridge",
       "OPCDBSA",
       {},
       "JSON registry_version and MCP tool names.",
       none,
       "tessaryn.getCapabilities",
       none,
       none});
  return t;
}

// The static is initialised on the first call, and the language guarantees that concurrent first
// callers wait for that one build. The vector never changes afterwards, so references and pointers
// to its elements stay valid until static destruction at program exit.
const std::vector<ToolDefinition>& table() {
  static const std::vector<ToolDefinition> rows = build_table();
  return rows;
}

// ---- Availability ---------------------------------------------------------------------------------

bool self_host(const json& ctx) {
  // find on a value that is not an object would give no usable entry, and get_ref throws if the
  // value is not a string, so both are checked first. A context that is null, lacks runtime_mode
  // or holds another type counts as not self-host. The comparison is exact: "Self_Host" does not
  // match.
  if (!ctx.is_object()) return false;
  auto it = ctx.find("runtime_mode");
  return it != ctx.end() && it->is_string() && it->get_ref<const std::string&>() == "self_host";
}

using Predicate = std::function<Availability(const json&)>;

// An Availability made from empty braces is the pass answer in all these predicates. Giving a tool
// this predicate records that it has no precondition, which has_availability_rule can tell apart
// from having no entry.
Availability ok(const json&) { return {}; }
// Refuses only when the context says self_host outright. With no runtime_mode at all, it passes.
Availability local_control_plane_only(const json& c) {
  if (!self_host(c)) return {};
  return {false, "Available only when Tessaryn runs as a local control plane (not self-host runtime UI)."};
}
// Either flag is enough, and a flag that ja::boolean cannot supply counts as false. An empty
// context is therefore refused.
Availability needs_ssh_context(const json& c) {
  if (ja::boolean(c, "has_ssh_credentials").value_or(false) || ja::boolean(c, "has_server_connection").value_or(false))
    return {};
  return {false, "Requires SSH credentials or a saved server connection."};
}
// Checks in two stages so that the reason names the first thing missing. With only
// has_ssh_credentials set, the SSH check passes and the answer is the install context message;
// with no flags set, the answer is the SSH message.
Availability ssh_and_install_context(const json& c) {
  Availability a = needs_ssh_context(c);
  if (!a.available) return a;
  if (ja::boolean(c, "has_install_context").value_or(false)) return {};
  return {false, "Requires install context (host, credentials, install directory)."};
}
// Asks for the saved connection in particular: has_ssh_credentials does not help here, unlike in
// needs_ssh_context. With has_project true and nothing else, the first test passes and the second
// returns "Requires a saved server connection."
Availability needs_project_and_server(const json& c) {
  if (!ja::boolean(c, "has_project").value_or(false)) return {false, "Requires a project with a linked server."};
  if (!ja::boolean(c, "has_server_connection").value_or(false)) return {false, "Requires a saved server connection."};
  return {};
}
// The administrator flag matters only in self-host mode. Outside it the predicate passes whatever
// is_admin says.
Availability self_host_admin(const json& c) {
  if (!self_host(c) || ja::boolean(c, "is_admin").value_or(false)) return {};
  return {false, "Self-host requires an administrator for this action."};
}
// The SSH check comes first, so a self-host user who is not an administrator and has no connection
// is told about the connection, not about the role.
Availability reconcile_server(const json& c) {
  Availability a = needs_ssh_context(c);
  if (!a.available) return a;
  return self_host_admin(c);
}
// Tests the mode first because no credentials could make up for it: on self-host the caller gets
// the control plane message even when SSH and install flags are all set.
Availability local_then_ssh_and_install(const json& c) {
  Availability a = local_control_plane_only(c);
  if (!a.available) return a;
  return ssh_and_install_context(c);
}

// Which predicate guards which tool. The keys must equal the tool_id in the table: a misspelt key
// is never found for its tool, and can_execute_tool then treats the tool as having no
// precondition. If an id is assigned twice, the later assignment wins. Entries for ids that are
// not in the table have no effect on can_execute_tool.
const std::map<std::string, Predicate>& availability_map() {
  static const std::map<std::string, Predicate> m = [] {
    std::map<std::string, Predicate> a;
    for (const char* id : {"get_system_version",
                           "get_server_health",
                           "get_project_info",
                           "get_deploy_status",
                           "get_deploy_history",
                           "cancel_deploy_job",
                           "list_plugins",
                           "run_plugin",
                           "docs_list",
                           "docs_read",
                           "docs_write",
                           "pdf_convert_to_text",
                           "notes_search",
                           "notes_create",
                           "notes_append",
                           "knowledge_search",
                           "knowledge_read",
                           "knowledge_create",
                           "knowledge_update",
                           "knowledge_data_location",
                           "chunks_list",
                           "chunks_read",
                           "chunks_create",
                           "release_notes_add",
                           "release_notes_update",
                           "chunks_update",
                           "chunks_fork",
                           "chunks_data_location",
                           "tessaryn_search"})
      a[id] = ok;
    // These act on a project together with its server, so each needs both context flags, including
    // the ones that only read, such as deploy_validate.
    for (const char* id : {"deploy_validate", "deploy_project", "collect_diagnostics", "rollback_deploy_plan",
                           "rollback_deploy", "zom_drift_check", "zom_drift_sync", "iac_export"})
      a[id] = needs_project_and_server;
    for (const char* id : {"get_install_history", "get_reconcile_history", "install_tessaryn_server"})
      a[id] = local_control_plane_only;
    a["reconcile_server"] = reconcile_server;
    a["get_server_info"] = needs_ssh_context;
    a["read_server_sqlite"] = needs_ssh_context;
    for (const char* id : {"repair_stack", "reverify_server", "cancel_remote_install_job"})
      a[id] = ssh_and_install_context;
    // Both update flows send from this control plane to a server, hence the combined rule: not
    // self-host, then SSH, then install context.
    a["update_server_from_local"] = local_then_ssh_and_install;
    a["upgrade_server_from_local"] = local_then_ssh_and_install;
    return a;
  }();
  return m;
}

json availability_json(const Availability& a) { return {{"available", a.available}, {"reason", a.reason}}; }

}  // namespace

const std::vector<std::string>& builtin_role_ids() {
  static const std::vector<std::string> ids = {kRoleObserver, kRolePlanner,   kRoleCoder, kRoleDeploy,
                                               kRoleDebug,    kRoleServerOps, kRoleAdmin};
  return ids;
}

json ToolDefinition::to_json() const {
  // Starts as an explicit array because a default json value is null, and a tool without inputs
  // should show [] and not null.
  json inputs_json = json::array();
  for (const auto& i : inputs)
    inputs_json.push_back(
        {{"name", i.name}, {"type", i.type}, {"required", i.required}, {"description", i.description}});
  // Both branches are spelled as json so that the conditional has a single type. An absent field
  // keeps its key with a null value, so every tool object has the same set of keys.
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return {{"tool_id", tool_id},
          {"label", label},
          {"category", category},
          {"description", description},
          {"risk_level", risk_level},
          {"requires_confirmation", requires_confirmation},
          {"impact", impact},
          {"execution_mode", execution_mode},
          {"enabled", enabled},
          {"default_allowed_roles", default_allowed_roles},
          {"inputs", std::move(inputs_json)},
          {"output_shape_summary", output_shape_summary},
          {"related_ui_action", opt(related_ui_action)},
          {"related_mcp_tool", opt(related_mcp_tool)},
          {"related_api", opt(related_api)},
          {"notes", opt(notes)},
          {"status", status}};
}

bool ToolDefinition::allows_role(const std::string& role_id) const {
  return std::find(default_allowed_roles.begin(), default_allowed_roles.end(), role_id) != default_allowed_roles.end();
}

// Returns copies in table order, so a caller may change the result without touching the table. For
// a single tool, resolve_tool_definition avoids the copying.
std::vector<ToolDefinition> get_all_tools(bool include_disabled) {
  std::vector<ToolDefinition> out;
  for (const auto& t : table())
    if (include_disabled || t.enabled) out.push_back(t);
  return out;
}

// Serialised once and returned by reference, which works because the table behind it is constant.
// Unlike get_available_tools_for_context it carries nothing that depends on a context.
const json& all_tools_json() {
  static const json tools = [] {
    json a = json::array();
    for (const auto& t : table())
      if (t.enabled) a.push_back(t.to_json());
    return a;
  }();
  return tools;
}

// Scans the table for an exact id match and also finds disabled tools, so callers that care must
// look at `enabled` themselves. The pointer refers into the static table: it must not be deleted,
// and it is null for an unknown id.
const ToolDefinition* resolve_tool_definition(const std::string& tool_id) {
  for (const auto& t : table())
    if (t.tool_id == tool_id) return &t;
  return nullptr;
}

json get_tool_confirmation_policy(const std::string& tool_id) {
  const ToolDefinition* t = resolve_tool_definition(tool_id);
  // An unknown id gets the cautious answer, with confirmation required and high risk, so a caller
  // that ignores `known` still asks first. This form has no execution_mode key, because there is
  // no definition to take it from.
  if (!t)
    return {{"tool_id", tool_id},
            {"known", false},
            {"requires_confirmation", true},
            {"risk_level", "high"},
            {"impact", "operational"}};
  return {{"tool_id", tool_id},          {"known", true},       {"requires_confirmation", t->requires_confirmation},
          {"risk_level", t->risk_level}, {"impact", t->impact}, {"execution_mode", t->execution_mode}};
}

// Judges the context only. It looks neither at `enabled` nor at the caller's role; allows_role
// answers the role question separately. The unknown id is caught before the map lookup, because a
// missing map entry means available.
Availability can_execute_tool(const std::string& tool_id, const json& context) {
  if (!resolve_tool_definition(tool_id)) return {false, "Unknown tool_id."};
  auto it = availability_map().find(tool_id);
  // A known tool without an entry is available in any context. list_projects, get_deploy_logs and
  // get_capabilities take this path.
  if (it == availability_map().end()) return {};
  return it->second(context);
}

json evaluate_tool_availability(const std::string& tool_id, const json& context) {
  Availability a = can_execute_tool(tool_id, context);
  return {{"tool_id", tool_id}, {"available", a.available}, {"reason", a.reason}};
}

// Lists every enabled tool, including those the context rules out, so that a caller can show why
// something cannot be used. On self-host, for example, install_tessaryn_server is still listed,
// with available false and the control plane message as its reason.
json get_available_tools_for_context(const json& context) {
  json out = json::array();
  for (const auto& t : table()) {
    if (!t.enabled) continue;
    // to_json builds a fresh object on each call, so adding the two keys below does not alter the
    // cached all_tools_json.
    json row = t.to_json();
    row["availability"] = availability_json(can_execute_tool(t.tool_id, context));
    row["confirmation_policy"] = get_tool_confirmation_policy(t.tool_id);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> get_mcp_tool_names() {
  // The set removes duplicates, should two tools name the same MCP tool, and makes the result
  // sorted by name and not in table order.
  std::set<std::string> names;
  for (const auto& t : table())
    if (t.enabled && t.related_mcp_tool) names.insert(*t.related_mcp_tool);
  return {names.begin(), names.end()};
}

// Maps MCP tool names back to tool ids. If two rows shared a name, the earlier one would keep it,
// so row order matters then. Unlike get_mcp_tool_names, this does not filter on `enabled`.
json get_registry_index_by_mcp_tool() {
  json index = json::object();
  for (const auto& t : table())
    if (t.related_mcp_tool && !index.contains(*t.related_mcp_tool)) index[*t.related_mcp_tool] = t.tool_id;
  return index;
}

// True for any tool listed in the map, even one whose predicate is `ok`. False therefore means
// that nobody has stated a rule, not that the tool is unavailable.
bool has_availability_rule(const std::string& tool_id) { return availability_map().count(tool_id) > 0; }

// Gives the ids sorted alphabetically, not in table order. An unknown role matches no row and
// yields an empty list. For the observer role, get_deploy_status ("OPCDBA") is included, while
// deploy_project ("DA") is not.
std::vector<std::string> tools_for_builtin_role(const std::string& role_id) {
  std::set<std::string> ids;
  for (const auto& t : table())
    if (t.enabled && t.allows_role(role_id)) ids.insert(t.tool_id);
  return {ids.begin(), ids.end()};
}

}  // namespace zom::agent_tools
