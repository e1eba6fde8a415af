/*
 * Promotion runs in a fixed order: the node and the category are checked, the note is found under
 * the notes lock, the new entry is posted, the note is overwritten with a stub linking to it, and
 * only then are the attachment files deleted. If writing the stub fails, the new entry is deleted
 * again and the error goes on to the caller. Files are therefore touched only once both node
 * writes have succeeded.
 */
#include "services/notes/note_promotion.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "services/knowledge/library.h"
#include "services/knowledge/operations.h"
#include "services/notes/notes.h"
#include "services/services.h"
#include "services/vek/client.h"

namespace zom::knowledge {

namespace {

namespace client = vek::client;

auto& logger() { return log::named<"zom.knowledge">(); }

std::string invalid_category_text() {
  std::string list;
  for (const char* c : kCategories) list += std::string(list.empty() ? "" : ", ") + "'" + c + "'";
  return "Invalid category. Use one of: (" + list + ")";
}

// Either heading counts in any letter case and anywhere in the text. Otherwise the text must open
// with "## " and have a second "## " from offset 3 on: "## Cause\nx\n## Cure\ny" is structured,
// while "## Cause\nx" alone gets wrapped.
bool looks_structured(const std::string& content) {
  std::string low = str::lower(content);
  if (low.find("## symptoms") != std::string::npos || low.find("## resolution") != std::string::npos) return true;
  return str::starts_with(content, "## ") && content.find("## ", 3) != std::string::npos;
}

}  // namespace

std::string promoted_content(const std::string& note_content) {
  std::string content = str::trim(note_content);
  if (looks_structured(content)) return content;
  return "## Summary\n\n\n## Context\n\n\n## Symptoms\n\n\n## Resolution\n\n" + content + "\n\n## Notes\n";
}

json promote_note(Services& s, const tenant::Tenant& tenant, const Promotion& p) {
  client::require_vek_or_fail_fast(s.vek);
  if (std::find_if(kCategories.begin(), kCategories.end(), [&](const char* c) { return p.category == c; }) ==
      kCategories.end())
    throw http::HttpError(400, invalid_category_text());
  std::string folder = sanitize_name(p.folder);

  // Under the notes lock, so that an upload to this note cannot slip in between the stub and the removal
  // of its files.
  std::lock_guard lock(s.knowledge_locks.notes);
  // The copy fetched here is used to the end: the stub empties the attachment list at the node, so
  // the names of the files to delete can later come only from this copy.
  std::optional<json> note = resolve_note(s, tenant, folder, p.slug);
  if (!note) throw http::HttpError(404, "Note not found");

  // The first title that is not empty wins: the caller's after trimming, then the note's own, then
  // "Untitled".
  std::string title = str::trim(p.title);
  if (title.empty())
    title = note->contains("title") && (*note)["title"].is_string() ? (*note)["title"].get<std::string>() : "";
  if (title.empty()) title = "Untitled";
  json tags = json::array();
  for (const std::string& t : p.tags)
    if (std::string v = str::trim(t); !v.empty()) tags.push_back(v);
  std::string content =
      note->contains("content") && (*note)["content"].is_string() ? (*note)["content"].get<std::string>() : "";

  json made = client::request(
      s.vek, "POST", client::with_scope("/v1/knowledge", tenant),
      json{{"title", title}, {"category", p.category}, {"tags", tags}, {"content", promoted_content(content)}});
  json entry = made.contains("entry") && made["entry"].is_object() ? made["entry"] : json::object();
  std::string id = entry.contains("id") && entry["id"].is_string() ? entry["id"].get<std::string>() : "";

  json stub = {{"title", "Knowledge Base: " + title},
               {"content", "→ Promoted to Knowledge Base: [" + title + "](/knowledge/" + id + ")\n"},
               {"links", json::array({{{"label", "Open in Knowledge Base"}, {"url", "/knowledge/" + id}}})},
               {"attachments", json::array()}};
  // A failed replace leaves the note as it was, and the entry made for it goes again, so that a retry
  // does not leave a second one.
  auto take_back_entry = [&] {
    // A failed removal is only logged, so the caller still gets the error of the note update that
    // led here.
    try {
      client::request(s.vek, "DELETE", client::with_scope("/v1/knowledge/" + auth::percent_encode(id), tenant));
    } catch (const std::exception& e) {
      logger()->warn("knowledge promote: could not remove entry " + id + " after a failed note update: " + e.what());
    }
  };
  try {
    update_note(s, tenant, *note, stub);
  } catch (const http::Refusal& r) {
    // The promotion answers in the frame's envelope, the note's refusal too.
    take_back_entry();
    throw http::HttpError(r.status(), r.detail());
  } catch (const std::exception&) {
    take_back_entry();
    throw;
  }

  // Both writes are done by now, so file errors go into `ec` and no longer fail the promotion.
  // Names that give no path inside the directory, or no regular file, are passed over.
  if (auto dir = attachments_dir(s.paths, tenant, folder)) {
    for (const std::string& name : attachment_names(*note)) {
      std::error_code ec;
      auto path = attachment_path(*dir, name);
      if (path && std::filesystem::is_regular_file(std::filesystem::symlink_status(*path, ec)))
        std::filesystem::remove(*path, ec);
    }
  }
  return {{"status", "ok"}, {"entry", node_entry_view(entry)}, {"stub", {{"folder", folder}, {"slug", p.slug}}}};
}

}  // namespace zom::knowledge
