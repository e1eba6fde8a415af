// The content tools that reach their features through our own routes (called in process with the
// caller's credentials, so each route's own rules apply): script plugins, a project's documents, the
// PDF conversion, the cross search and the infrastructure export. The knowledge and release-notes
// tools (content_knowledge.cc) join them here.
#include <cstdint>

#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "features/mcp/caller_scope.h"
#include "features/mcp/content_knowledge.h"
#include "services/projects/registry.h"

namespace zom::mcp {

namespace {

namespace ja = json_access;

// Sent with each docs route call, so listing, reading, writing and searching all work on the same
// folder of a project.
constexpr const char* kDocsDir = "docs";
// Limits the cost of one search: each project searched takes a route call of its own, so there are
// at most five.
constexpr size_t kSearchedDocProjects = 5;

// A registry record looked up by id, else by slug in lower case; or the answer that says why not.
struct ProjectLookup {
  // Exactly one of the two is filled: a record with a null refusal, or no record with the answer
  // to give.
  std::optional<json> record;
  json refusal;
};

// Only the caller's projects (another organisation's answers as an unknown key).
ProjectLookup find_project(const Call& c, const std::string& key) {
  // The lookup is limited to the call's tenant, so the refusal below reads the same for a key that
  // does not exist and for one that belongs to someone else.
  if (auto record = projects::find_project_by_id_or_slug(c.s.projects, c.tenant(), key)) return {record, nullptr};
  return {std::nullopt, error_answer("Project not found: " + key + ".")};
}

// The project's folder, or the refusal for a record without one.
struct FolderLookup {
  // A null refusal marks success, and callers test that rather than the folder, which is ""
  // whenever a refusal is set.
  std::string folder;
  json refusal;
};

FolderLookup project_folder_of(const Call& c, const std::string& key) {
  // Two things can stop the lookup, an unknown project and a record without a folder, and each has
  // its own text. The first refusal is passed on as find_project made it.
  ProjectLookup found = find_project(c, key);
  if (!found.record) return {"", found.refusal};
  std::optional<std::string> folder = projects::project_folder(*found.record);
  if (!folder) return {"", error_answer("Project has no folder configured.")};
  return {*folder, nullptr};
}

// The is_object test must come first, since value throws on anything but an object. An object
// without a status counts as no error.
bool is_error(const json& answer) { return answer.is_object() && answer.value("status", "") == "error"; }

// ---- script plugins --------------------------------------------------------------------------------

json list_scripts(const Call& c) {
  json answer = c.route("GET", "/api/plugins/list");
  // A refusal from the route is passed on whole, so its text and any further fields reach the
  // agent unchanged.
  if (is_error(answer)) return answer;
  json scripts = json::array();
  for (const json& plugin : ja::list(answer, "plugins")) {
    json inputs = json::array();
    for (const json& input : ja::list(plugin, "inputs")) {
      // Copies just these four fields, so whatever else the route tells about an input stays out
      // of the answer. A field the plugin does not have appears as null.
      inputs.push_back({{"id", ja::member(input, "id")},
                        {"label", ja::member(input, "label")},
                        {"type", ja::member(input, "type")},
                        {"required", ja::member(input, "required")}});
    }
    scripts.push_back({{"id", ja::member(plugin, "id")},
                       {"name", ja::member(plugin, "name")},
                       {"description", ja::member(plugin, "description")},
                       {"category", ja::member(plugin, "category")},
                       {"inputs", inputs}});
  }
  return {{"status", "ok"}, {"scripts", scripts}};
}

json run_script(const Call& c) {
  json inputs = json::object();
  // The inputs come as JSON in a text, because the argument is declared as a string. Without them
  // the plugin gets {}. Text that parses to something other than an object, such as "[1]", is
  // refused like text that does not parse.
  if (std::optional<std::string> text = text_arg(c, "inputs")) {
    auto parsed = json_reader::read<json>(*text);
    if (!parsed.ok() || !parsed.value.is_object()) return error_answer("inputs must be a valid JSON string.");
    inputs = std::move(parsed.value);
  }
  json context = nullptr;
  if (std::optional<std::string> key = text_arg(c, "project_id")) {
    // Only the record is used here: with an unknown project the context stays null and the run
    // goes ahead without one.
    if (std::optional<json> record = find_project(c, *key).record) {
      std::optional<std::string> folder = projects::project_folder(*record);
      // Either value may be null on its own: a project without a folder still passes its domain,
      // and a domain that is no text is sent as null.
      context = {{"projectFolder", folder ? json(*folder) : json(nullptr)},
                 {"domain", ja::text(*record, "domain") ? ja::member(*record, "domain") : json(nullptr)}};
    }
  }
  // Kept in a variable because it is used twice, in the request and again in the answer. A missing
  // id is sent as "" for the route to judge.
  std::string script_id = text_arg(c, "script_id").value_or("");
  json run =
      c.route("POST", "/api/plugins/run", {{"plugin_id", script_id}, {"inputs", inputs}, {"project_context", context}});
  // Copied without conversion, so it is null when the route gave no exit code, which keeps "did
  // not run" apart from a code of 0.
  json exit_code = ja::member(run, "exit_code");
  // The script's own stderr comes first. When it is empty the route's error text takes its place,
  // so a run that the route refused still shows its reason; with neither the field is "".
  std::string stderr_text = ja::nonempty_text(run, "stderr").value_or(ja::nonempty_text(run, "error").value_or(""));
  return {{"status", "ok"},         {"script_id", script_id},
          {"exit_code", exit_code}, {"stdout", ja::text(run, "stdout").value_or("")},
          {"stderr", stderr_text},  {"output_files", ja::list(run, "output_files")}};
}

// ---- project documents -----------------------------------------------------------------------------

json list_docs(const Call& c) {
  // The key is kept as the caller wrote it and returned as project_id, so a call by slug gets the
  // slug back and not the record's id.
  std::string key = text_arg(c, "project_id").value_or("");
  FolderLookup found = project_folder_of(c, key);
  // Covers both an unknown project and one without a folder; the route is called only with a
  // folder that was found.
  if (!found.refusal.is_null()) return found.refusal;
  json answer = c.route("POST", "/api/docs/list", {{"project_folder", found.folder}, {"docs_dir", kDocsDir}});
  if (is_error(answer)) return answer;
  // Taken out once, so that doc_count and docs describe the same list.
  json docs = ja::list(answer, "docs");
  return {{"status", "ok"}, {"project_id", key}, {"doc_count", docs.size()}, {"docs", docs}};
}

json read_doc(const Call& c) {
  FolderLookup found = project_folder_of(c, text_arg(c, "project_id").value_or(""));
  if (!found.refusal.is_null()) return found.refusal;
  // The route's answer is returned as it is, refusals included. The file path is sent as given, ""
  // when missing; the folder comes from the registry and never from the caller.
  return c.route(
      "POST", "/api/docs/read",
      {{"project_folder", found.folder}, {"file_path", text_arg(c, "file_path").value_or("")}, {"docs_dir", kDocsDir}});
}

json write_doc(const Call& c) {
  std::string key = text_arg(c, "project_id").value_or("");
  // Compared with the key as given, before the project is looked up: a call with the slug "shop"
  // needs the token "shop", and the record's id would not do. The comparison is exact, without
  // trimming or change of case.
  if (text_arg(c, "confirm_token").value_or("") != key)
    return error_answer("confirm_token must equal project_id to confirm overwrite.");
  FolderLookup found = project_folder_of(c, key);
  if (!found.refusal.is_null()) return found.refusal;
  // The content is the whole new document, not a change to the old one, and a missing content is
  // sent as "".
  return c.route("POST", "/api/docs/save",
                 {{"project_folder", found.folder},
                  {"file_path", text_arg(c, "file_path").value_or("")},
                  {"content", text_arg(c, "content").value_or("")},
                  {"docs_dir", kDocsDir}});
}

// ---- PDF conversion --------------------------------------------------------------------------------

json convert_pdf(const Call& c) {
  // Without an overwrite argument this sends false, so replacing a file has to be asked for.
  json body = {{"pdf_path", text_arg(c, "pdf_path").value_or("")},
               {"overwrite", ja::boolean(c.args, "overwrite").value_or(false)}};
  // Left out of the body when absent or empty, so that the route chooses the place beside the PDF;
  // an empty text would otherwise be sent as a path.
  if (std::optional<std::string> out = text_arg(c, "output_path"); out && !out->empty()) body["output_path"] = *out;
  return c.route("POST", "/api/pdf-tools/convert-to-text", body);
}

// ---- the cross search ------------------------------------------------------------------------------

bool holds(const std::optional<std::string>& text, const std::string& query) {
  // Only the text is lowered here, so the query must already be in lower case. A missing text
  // never matches, and an empty query matches any text that is present.
  return text && str::lower(*text).find(query) != std::string::npos;
}

json search_everything(const Call& c) {
  std::string query = text_arg(c, "query").value_or("");
  // The lowered copy is for comparing only; the answer repeats the query as the caller wrote it.
  std::string lowered = str::lower(query);
  // Read once for the caller's tenant and used twice, for the project matches and for the folders
  // whose documents are searched.
  json registry = projects::read_projects(c.s.projects, c.tenant());

  json found_projects = json::array();
  for (const json& record : registry) {
    // One test for both fields, so a project whose name and domain both match is listed once.
    if (!holds(ja::text(record, "name"), lowered) && !holds(ja::text(record, "domain"), lowered)) continue;
    found_projects.push_back({{"id", ja::member(record, "id")},
                              {"name", ja::member(record, "name")},
                              {"slug", ja::member(record, "slug")},
                              {"domain", ja::member(record, "domain")}});
  }

  json found_notes = json::array();
  json notes = c.route("GET", "/api/notes/list");
  // A refused notes list leaves the notes empty instead of ending the search; projects and
  // documents are still answered.
  if (!is_error(notes)) {
    for (const json& note : ja::list(notes, "notes")) {
      if (!holds(ja::text(note, "title"), lowered)) continue;
      found_notes.push_back({{"slug", ja::member(note, "slug")},
                             {"folder", ja::member(note, "folder")},
                             {"title", ja::member(note, "title")},
                             {"modified", ja::member(note, "modified")}});
    }
  }

  json found_docs = json::array();
  size_t searched = 0;
  // Goes through the whole registry again and not through found_projects: a document can match in
  // a project whose own name does not.
  for (const json& record : registry) {
    // Counts projects with a folder, not registry records. If the first of seven has none and the
    // others do, the second to the sixth are searched.
    if (searched == kSearchedDocProjects) break;
    std::optional<std::string> folder = projects::project_folder(record);
    if (!folder) continue;
    // Counted before the call, so a project whose listing fails still uses one of the five and the
    // number of calls stays bounded.
    ++searched;
    json listed = c.route("POST", "/api/docs/list", {{"project_folder", *folder}, {"docs_dir", kDocsDir}});
    // One project that cannot be listed is skipped and the next one is tried.
    if (is_error(listed)) continue;
    for (const json& doc : ja::list(listed, "docs")) {
      if (!holds(ja::text(doc, "name"), lowered)) continue;
      // Each match carries the project's name and id, since the path alone does not say which
      // project it belongs to. The id can be given to docs.read together with the path.
      found_docs.push_back({{"project", ja::member(record, "name")},
                            {"project_id", ja::member(record, "id")},
                            {"path", ja::member(doc, "path")},
                            {"name", ja::member(doc, "name")}});
    }
  }

  // The sum of the three lists as returned: two projects, one note and no documents give 3.
  size_t total = found_projects.size() + found_notes.size() + found_docs.size();
  return {{"status", "ok"},
          {"query", query},
          {"total_matches", total},
          {"results", {{"projects", found_projects}, {"notes", found_notes}, {"docs", found_docs}}}};
}

// ---- infrastructure export -------------------------------------------------------------------------

json export_infrastructure(const Call& c) {
  // The default applies only when no text was given. An empty target is not replaced and is
  // refused below.
  std::string target = text_arg(c, "target").value_or("docker-compose");
  // Checked here so that the agent gets the valid names in the answer; the comparison is exact,
  // and "Systemd" is refused.
  if (target != "docker-compose" && target != "systemd" && target != "bootstrap")
    return error_answer("Invalid target '" + target + "'. Use: docker-compose, systemd, bootstrap.");
  // The project goes to the route by the key as given, without find_project, so an unknown one is
  // for the route to answer. The environment template is always asked for and is not an argument
  // of the tool.
  return c.route("POST", "/api/iac/export",
                 {{"project_id", text_arg(c, "project_id").value_or("")},
                  {"target", target},
                  {"environment", text_arg(c, "environment").value_or("production")},
                  {"include_env_template", true}});
}

Arg required(const std::string& name, const std::string& description) {
  return Arg{.name = name, .type = ArgType::kString, .required = true, .description = description};
}

Arg optional_text(const std::string& name, json default_value, const std::string& description) {
  // Leaves `required` at its default. The default value is a declaration for the agent; the
  // functions above supply their own for a missing argument, so for target and environment the two
  // must be kept the same.
  return Arg{
      .name = name, .type = ArgType::kString, .default_value = std::move(default_value), .description = description};
}

}  // namespace

std::vector<Tool> content_tools() {
  // Declared once and copied into each tool that needs a project, so they all describe the key in
  // the same words. scripts.run has its own, since a project is optional there.
  const Arg project = required("project_id", "The project's id or slug, from projects.list.");
  std::vector<Tool> tools = {
      Tool{.name = "scripts.list",
           .description = "The script plugins installed in Tessaryn: id, name, description, category and the "
                          "inputs each takes (id, label, type, required).",
           .read_only = true,
           .run = list_scripts},
      Tool{.name = "scripts.run",
           .description =
               "Run a script plugin by id. `inputs` is a JSON object as text (input id -> value); with "
               "`project_id` the plugin gets that project's folder and domain as its context. Answers the exit "
               "code, both outputs and the files the run produced.",
           .args = {required("script_id", "The plugin's id, from scripts.list."),
                    optional_text("project_id", nullptr, "A project whose folder the plugin works in."),
                    optional_text("inputs", nullptr, "The inputs as a JSON object in text, e.g. {\"name\": \"x\"}.")},
           .run = run_script},
      Tool{.name = "docs.list",
           .description = "The documents of a project's docs folder (docs/ in the project folder).",
           .args = {project},
           .read_only = true,
           .run = list_docs},
      Tool{.name = "docs.read",
           .description = "Read one document of a project's docs folder.",
           .args = {project, required("file_path", "The document's path inside the docs folder.")},
           .read_only = true,
           .run = read_doc},
      Tool{.name = "docs.write",
           .description = "Write (create or overwrite) a document in a project's docs folder. `confirm_token` must "
                          "equal `project_id` exactly to confirm the write.",
           .args = {project, required("file_path", "The document's path inside the docs folder."),
                    required("content", "The document's whole new text."),
                    required("confirm_token", "The same text as project_id, to confirm the overwrite.")},
           .run = write_doc},
      Tool{.name = "pdf.convertToText",
           .description =
               "Convert a text-based PDF on this machine into a .txt file. Without `output_path` the text goes "
               "beside the PDF with the same base name and a .txt extension; an existing file is replaced only "
               "with `overwrite`. Image-only (scanned) PDFs hold no text and need OCR first.",
           .args = {required("pdf_path", "The PDF file's path."),
                    optional_text("output_path", nullptr, "Where the .txt file goes."),
                    Arg{.name = "overwrite",
                        .type = ArgType::kBoolean,
                        .default_value = false,
                        .description = "Replace an existing output file."}},
           .run = convert_pdf},
      Tool{.name = "tessaryn.search",
           .description = "Search Tessaryn at once: projects by name or domain, notes by title and the documents "
                          "of the first five projects with a folder by name.",
           .args = {required("query", "The text to look for (case does not matter).")},
           .read_only = true,
           .run = search_everything},
      Tool{.name = "iac.export",
           .description = "A registered project as deployment files: `target` docker-compose (default), systemd or "
                          "bootstrap, for `environment` (default production), with an environment template.",
           .args = {project, optional_text("target", "docker-compose", "docker-compose, systemd or bootstrap."),
                    optional_text("environment", "production", "The environment the files are for.")},
           .read_only = true,
           .run = export_infrastructure},
  };
  // The loop keeps the returned list alive until it ends, so its tools can be moved out instead of
  // copied. These follow the content tools, and the release-note tools come last.
  for (Tool& t : knowledge_tools()) tools.push_back(std::move(t));
  for (Tool& t : release_note_tools()) tools.push_back(std::move(t));
  return tools;
}

}  // namespace zom::mcp
