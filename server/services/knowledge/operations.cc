/*
 * Each call here scopes a path to the tenant, sends it to the node and reshapes the JSON that
 * comes back. The read calls for listing, searching, single entries and the data location have a
 * second way to answer from local folders when the node's request throws an HttpError; writes have
 * none and hand the error on. Edits and deletes first look the id up in the factory folder, so
 * that check needs no node. The export builds on the single read, and so works from the factory
 * files as well.
 */
#include "services/knowledge/operations.h"

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"
#include "services/knowledge/library.h"
#include "services/projects/allowed_roots.h"
#include "services/projects/registry.h"
#include "services/services.h"
#include "services/vek/client.h"

namespace zom::knowledge {

namespace {

namespace client = vek::client;

// Encoding keeps a "/" inside an id from splitting the path: "a/b" becomes "/v1/knowledge/a%2Fb",
// still one segment.
std::string entry_path(const std::string& id) { return "/v1/knowledge/" + auth::percent_encode(id); }

json file_view_with_content(const Entry& e, bool with_content) {
  json view = meta_public(e);
  if (with_content) view["content"] = e.content;
  return view;
}

// Folders are ensured before they are listed. One file that fails to parse costs only its own
// entry, so the offline list and search still answer with the rest.
std::vector<Entry> factory_entries(const Folders& f) {
  ensure_folders(f);
  std::vector<Entry> out;
  for (const fs::path& p : kb_files_in(f.factory)) {
    try {
      out.push_back(read_kb_file(f, p));
    } catch (const std::exception&) {
      // unreadable files are left out
    }
  }
  return out;
}

// The lookup is in the local factory folder, so callers run it ahead of any contact with the node
// and a factory id gets its 403 even while the node is down.
void refuse_factory(Services& s, const std::string& id, const char* text) {
  if (find_factory_path(folders(s.env, s.paths), id)) throw http::HttpError(403, text);
}

// With `all` set (create) absent fields are filled with defaults; without it (update) they are
// left out of the body. For example, only category "Runbook" given makes {"category": "Runbook"}
// on update, while create also sends title "Untitled", tags [], content "" and status null.
json fields_body(const EntryFields& f, bool all) {
  json body = json::object();
  // Presence decides, not emptiness: a title given as "" is sent as "" and does not turn into the
  // fallback.
  auto put = [&](const char* key, const std::optional<std::string>& v, json fallback) {
    if (v) body[key] = *v;
    else if (all) body[key] = std::move(fallback);
  };
  put("title", f.title, "Untitled");
  put("category", f.category, "Uncategorized");
  // Tags are a list and `put` takes optional strings, so the same rule is written out again here.
  if (f.tags) body["tags"] = *f.tags;
  else if (all) body["tags"] = json::array();
  put("content", f.content, "");
  put("status", f.status, nullptr);
  return body;
}

}  // namespace

std::string display_path(const fs::path& p, const fs::path& home_folder) {
  std::string home = home_folder.string();
  std::string s = p.string();
  // The size test rules out an empty home, which would match every absolute path through the added
  // "/", and a home of "/". That added "/" also keeps siblings apart: with home "/home/u",
  // "/home/u/kb" becomes "~/kb" while "/home/u2" stays as it is. The home folder itself becomes
  // "~".
  if (home.size() > 1 && (s == home || str::starts_with(s, home + "/"))) return "~" + s.substr(home.size());
  return s;
}

// The result has the same nine keys whatever comes in: a key the entry lacks, or an entry that is
// no object, gives null. Content is not among them, so lists and write answers do not carry it.
json node_entry_view(const json& entry) {
  json out = json::object();
  for (const char* key : {"id", "title", "category", "tags", "created_at", "updated_at", "version", "source", "status"})
    out[key] = entry.is_object() && entry.contains(key) ? entry[key] : json(nullptr);
  return out;
}

std::string snippet(const json& entry) {
  if (!entry.is_object() || !entry.contains("content") || !entry["content"].is_string()) return "";
  const std::string& s = entry["content"].get_ref<const std::string&>();
  std::size_t i = 0;
  // Counts UTF-8 characters, not bytes: one step takes the lead byte and then the continuation
  // bytes (top bits 10) after it, so the cut never falls inside a character. A text of 200
  // two-byte letters yields 180 of them, 360 bytes.
  for (int chars = 0; i < s.size() && chars < 180; ++chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

json list_knowledge(Services& s, const tenant::Tenant& tenant) {
  // Scoping stays outside the try: an HttpError about the tenant reaches the caller and is not
  // answered with the factory list.
  std::string path = client::with_scope("/v1/knowledge", tenant);
  try {
    json answer = client::request(s.vek, "GET", path);
    json entries = json::array();
    // An answer without an "entries" array counts as an empty list from a working node, not as a
    // failure.
    if (answer.contains("entries") && answer["entries"].is_array())
      for (const auto& e : answer["entries"])
        if (is_tessaryns(e)) entries.push_back(node_entry_view(e));
    return {{"status", "ok"}, {"entries", entries}, {"vek_available", true}};
  } catch (const http::HttpError&) {
    // Any HttpError of the request lands here, an error status from a running node as much as an
    // unreachable one.
    json entries = json::array();
    for (const Entry& e : factory_entries(folders(s.env, s.paths))) entries.push_back(meta_public(e));
    return {{"status", "ok"}, {"entries", entries}, {"vek_available", false}, {"warning", kListOffline}};
  }
}

json search_knowledge(Services& s, const tenant::Tenant& tenant, const std::string& q,
                      const std::optional<std::string>& category, long long limit) {
  // The node leaves other products' entries out before it applies the limit.
  std::string path = "/v1/knowledge/search?q=" + auth::percent_encode(q) + "&limit=" + std::to_string(limit) +
                     "&product=" + auth::percent_encode(vek::client::kProduct);
  // An empty category is treated like none, so no blank filter is sent.
  if (category && !category->empty()) path += "&category=" + auth::percent_encode(*category);
  path = client::with_scope(path, tenant);
  try {
    json answer = client::request(s.vek, "GET", path);
    json results = json::array();
    if (answer.contains("results") && answer["results"].is_array()) {
      for (const auto& r : answer["results"]) {
        if (!is_tessaryns(r)) continue;
        json view = node_entry_view(r);
        view["snippet"] = snippet(r);
        results.push_back(std::move(view));
      }
    }
    return {{"status", "ok"}, {"query", q}, {"results", results}, {"vek_available", true}};
  } catch (const http::HttpError&) {
    // Trimming and lowering both sides makes " CERTIFICATE " match "certificate" in the text.
    std::string needle = str::lower(str::trim(q));
    // The cap holds for the local search only: a limit of 0 becomes 1 and 500 becomes 100.
    long long cap = std::clamp<long long>(limit, 1, 100);
    json results = json::array();
    for (const Entry& e : factory_entries(folders(s.env, s.paths))) {
      if (static_cast<long long>(results.size()) >= cap) break;
      std::string hay = str::lower(json_access::as_text(e.fields["title"]) + " " +
                                   json_access::as_text(e.fields["category"]) + " " + e.content);
      // A blank query matches every entry, so it lists the seed up to the cap.
      if (!needle.empty() && hay.find(needle) == std::string::npos) continue;
      json view = meta_public(e);
      // The content is wrapped in a small object so that both branches cut their snippets by the
      // same function.
      view["snippet"] = snippet(json{{"content", e.content}});
      results.push_back(std::move(view));
    }
    return {
        {"status", "ok"}, {"query", q}, {"results", results}, {"vek_available", false}, {"warning", kSearchOffline}};
  }
}

json get_knowledge(Services& s, const tenant::Tenant& tenant, const std::string& id) {
  try {
    json answer = client::request(s.vek, "GET", client::with_scope(entry_path(id), tenant));
    return {{"status", "ok"}, {"entry", answer.contains("entry") ? answer["entry"] : json(nullptr)}};
  } catch (const http::HttpError& e) {
    // Only "not there" and "not available" lead to the factory files; any other status goes to the
    // caller unchanged.
    if (e.status() != 404 && e.status() != 503) throw;
    Folders f = folders(s.env, s.paths);
    auto path = find_factory_path(f, id);
    // Rethrows the node's own error, so an unknown id answers 404 from a running node and 503 from
    // a stopped one.
    if (!path) throw;
    return {{"status", "ok"}, {"entry", file_view_with_content(read_kb_file(f, *path), true)}};
  }
}

json create_knowledge(Services& s, const tenant::Tenant& tenant, const EntryFields& fields) {
  client::require_vek_or_fail_fast(s.vek);
  // No id is sent; callers learn it from the entry in the node's answer.
  json answer = client::request(s.vek, "POST", client::with_scope("/v1/knowledge", tenant), fields_body(fields, true));
  return {{"status", "ok"}, {"entry", node_entry_view(answer.contains("entry") ? answer["entry"] : json::object())}};
}

std::vector<client::BatchOutcome> create_knowledge_many(Services& s, const tenant::Tenant& tenant,
                                                        const std::vector<EntryFields>& entries) {
  std::vector<json> bodies;
  bodies.reserve(entries.size());
  for (const EntryFields& f : entries) bodies.push_back(fields_body(f, true));
  std::string route;
  try {
    route = client::with_scope("/v1/knowledge/batch", tenant);
  } catch (const http::HttpError& e) {
    // A scope error is repeated for each entry, so callers can still match outcomes to entries by
    // index.
    return std::vector<client::BatchOutcome>(entries.size(), {std::nullopt, e.status(), e.what()});
  }
  std::vector<client::BatchOutcome> out = client::batch_write(s.vek, route, bodies);
  // Only outcomes that hold an entry are narrowed to the view; failed ones keep their status and
  // text.
  for (auto& o : out)
    if (o.entry) o.entry = node_entry_view(*o.entry);
  return out;
}

std::vector<json> own_knowledge_with_content(Services& s, const tenant::Tenant& tenant) {
  std::string path = client::with_scope("/v1/knowledge", tenant);
  json answer;
  try {
    answer = client::request(s.vek, "GET", path, std::nullopt, client::kBatchTimeout);
  } catch (const http::HttpError&) {
    // There is no fallback to the factory seed: a backup built from it would look complete and
    // hold nothing of the user's. Scope errors are thrown above, outside this try, and keep their
    // own status.
    throw http::HttpError(503, "VEK service unavailable");
  }
  std::vector<json> out;
  if (auto entries = answer.find("entries"); entries != answer.end() && entries->is_array())
    for (json& e : *entries)
      if (e.is_object() && e.value("source", "") == "user") out.push_back(std::move(e));
  return out;
}

json update_knowledge(Services& s, const tenant::Tenant& tenant, const std::string& id, const EntryFields& fields) {
  // This goes before the fail-fast check, so a factory id answers 403 and not 503 while the node
  // is down.
  refuse_factory(s, id, "Tessaryn KB entries cannot be edited.");
  client::require_vek_or_fail_fast(s.vek);
  json answer = client::request(s.vek, "PUT", client::with_scope(entry_path(id), tenant), fields_body(fields, false));
  return {{"status", "ok"}, {"entry", node_entry_view(answer.contains("entry") ? answer["entry"] : json::object())}};
}

json delete_knowledge(Services& s, const tenant::Tenant& tenant, const std::string& id) {
  refuse_factory(s, id, "Tessaryn KB entries cannot be deleted.");
  client::require_vek_or_fail_fast(s.vek);
  return client::request(s.vek, "DELETE", client::with_scope(entry_path(id), tenant));
}

json data_location(Services& s, const tenant::Tenant& tenant) {
  Folders f = folders(s.env, s.paths);
  json factory = {{"path", f.factory.string()}, {"display_path", display_path(f.factory, s.paths.home)}};
  // Worked out before the try, so an error about the tenant is thrown to the caller; inside it,
  // the catch would turn it into an offline answer.
  std::optional<std::string> scope = client::scope_of(tenant);
  try {
    json answer = client::request(s.vek, "GET", client::with_scope("/v1/knowledge/paths", tenant));
    std::string root;
    if (answer.contains("paths") && answer["paths"].is_object() && answer["paths"].contains("root") &&
        answer["paths"]["root"].is_string())
      root = answer["paths"]["root"].get<std::string>();
    return {{"status", "ok"},
            {"user", {{"path", root}, {"display_path", display_path(root, s.paths.home)}}},
            {"factory", factory},
            {"vek_available", true},
            {"warning", nullptr}};
  } catch (const http::HttpError&) {
    // The folder is put together from our own Library setting, with the organisation's scope as a
    // subfolder, for example library/knowledge/org-a.
    fs::path user = s.paths.library / "knowledge";
    if (scope) user /= *scope;
    return {{"status", "ok"},
            {"user", {{"path", user.string()}, {"display_path", display_path(user, s.paths.home)}}},
            {"factory", factory},
            {"vek_available", false},
            {"warning", kLocationOffline}};
  }
}

std::string reveal_path(Services& s, const tenant::Tenant& tenant, const std::string& source) {
  if (source == "factory") {
    Folders f = folders(s.env, s.paths);
    ensure_folders(f);
    return f.factory.string();
  }
  // There is no offline guess as in data_location: without the node's answer there is no folder to
  // open, so the error goes up.
  json answer = client::request(s.vek, "GET", client::with_scope("/v1/knowledge/paths", tenant));
  std::string root;
  if (answer.contains("paths") && answer["paths"].is_object() && answer["paths"].contains("root") &&
      answer["paths"]["root"].is_string())
    root = answer["paths"]["root"].get<std::string>();
  std::error_code ec;
  // The path comes from another process, so it must prove to be a folder on this machine before a
  // caller opens it. The error_code overload makes a failed lookup count as "no folder" instead of
  // throwing a filesystem error.
  if (root.empty() || !fs::path(root).is_absolute() || !fs::is_directory(root, ec))
    throw http::HttpError(502, "VEK returned an invalid knowledge folder");
  return root;
}

ExportFolderRule export_folder_rule(Services& s, const tenant::Tenant& tenant) {
  // The rule keeps a reference to the services and its own copy of the tenant, so the services
  // must outlive it.
  return [&s, tenant](const fs::path& folder) {
    return projects::path_refusal(s, folder.string(), tenant,
                                  {.what = "Project folder", .project_folder = true, .writes = true});
  };
}

json export_to_project(Services& s, const tenant::Tenant& tenant, const std::vector<std::string>& entry_ids,
                       const std::string& project_id, const std::string& dest_file,
                       const ExportFolderRule& folder_rule) {
  client::scope_of(tenant);  // a caller without an organisation exports nothing
  // A project of another organisation is an unknown one.
  auto project = projects::find_project(s.projects, tenant, project_id);
  if (!project) throw http::HttpError(404, "Project not found");
  std::string folder = project->contains("projectFolder") && (*project)["projectFolder"].is_string()
                           ? str::trim((*project)["projectFolder"].get<std::string>())
                           : "";
  // The folder was trimmed above, so one of blanks only counts as not set.
  if (folder.empty()) throw http::HttpError(400, "Project has no projectFolder set");
  fs::path root = fs::absolute(app_paths::expand_user(folder, s.paths.home));
  // Without a rule, the default, this check is skipped; a caller that needs it must pass one, such
  // as export_folder_rule's.
  if (folder_rule)
    if (auto why = folder_rule(root)) throw http::HttpError(403, *why);
  // The destination is settled before the first entry is read, so a refused path leaves no file
  // behind.
  fs::path dest = export_destination(root, dest_file, s.paths.home);

  json exported = json::array(), missing = json::array();
  for (const std::string& id : entry_ids) {
    json entry;
    try {
      entry = get_knowledge(s, tenant, id)["entry"];
    } catch (const http::HttpError&) {
      // An entry that cannot be read does not stop the export; its id is reported and the loop
      // goes on.
      missing.push_back(id);
      continue;
    }
    if (!entry.is_object()) {
      missing.push_back(id);
      continue;
    }
    // The id marks the block in the file, so an entry without a usable one takes the id it was
    // asked by.
    if (!entry.contains("id") || !entry["id"].is_string() || entry["id"].get<std::string>().empty()) entry["id"] = id;
    // Stands outside the try: a failure to write ends the export instead of counting the entry as
    // missing. Entries are written one by one, so blocks stored before the failure stay.
    upsert_chunk_in_file(root, dest, entry["id"].get<std::string>(), render_chunk_block(entry));
    exported.push_back(id);
  }
  std::string name;
  // The name wins over the slug, and the project's id stands in when both are absent or empty.
  for (const char* key : {"name", "slug"}) {
    if (name.empty() && project->contains(key) && (*project)[key].is_string())
      name = (*project)[key].get<std::string>();
  }
  return {{"status", "ok"},
          {"exported", exported},
          {"missing", missing},
          {"dest", dest.string()},
          {"project", name.empty() ? project_id : name}};
}

}  // namespace zom::knowledge
