/*
 * Notes are JSON entries kept by the node behind `s.vek`, while their attachments are files in one
 * directory per folder under the Library; the code here keeps the two in step. A folder has no
 * record of its own and exists through the notes that name it. Operations usually fetch the whole
 * list, find the note by folder and slug, and send the change to the node. Moves, renames and
 * deletions change files after the node has accepted, whereas an upload writes its files before
 * the note lists them. Folder and file names from callers are checked by attachments_dir and
 * attachment_path before they are used on disk.
 */
#include "services/notes/notes.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "db/tables.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "services/services.h"
#include "services/vek/client.h"

namespace zom::knowledge {

namespace ja = json_access;
using errors::Code;

namespace {

namespace client = vek::client;

auto& logger() { return log::named<"zom.notes">(); }

constexpr const char* kNoteNotFound = "Note not found";
constexpr const char* kFolderNotFound = "Folder not found";

// UTF-8 text as code points and back (text from JSON bodies and repaired path values is well formed).
std::u32string code_points(std::string_view text) {
  std::string good = utf8::repaired(text);
  std::u32string out;
  for (size_t i = 0; i < good.size();) {
    size_t n = utf8::sequence_length(good, i);
    // A length of 0 would leave `i` where it is and the loop would never end, so such a byte is
    // taken as a code point of its own.
    if (n == 0) n = 1;
    auto b = [&](size_t k) { return static_cast<unsigned char>(good[i + k]); };
    // The lead byte gives its low bits and each following byte six more: "é" is C3 A9, so (0x03 <<
    // 6) | 0x29 = 0xE9.
    char32_t c = n == 1   ? b(0)
                 : n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                 : n == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                          : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// The Unicode character classes of the C.UTF-8 locale, whatever locale the process runs in.
locale_t unicode_ctype() {
  // Made once, on first use, and kept for the life of the process. Where C.UTF-8 is not installed
  // the "C" locale stands in, and letters outside ASCII then no longer count as letters in slugs.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

bool is_blank(char32_t c) { return iswspace_l(static_cast<wint_t>(c), unicode_ctype()) != 0; }

std::u32string trimmed(const std::u32string& s) {
  // The kept text is the half-open range [a, b). For text that is all blank, `a` reaches `b` and
  // the result is empty.
  size_t a = 0, b = s.size();
  while (a < b && is_blank(s[a])) ++a;
  while (b > a && is_blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::string note_path(const json& note) {
  return "/v1/notes/" + auth::percent_encode(ja::text(note, "id").value_or(""));
}

// An answer of another shape becomes an empty object, so callers can look up fields without
// checking the shape again.
json entry_of(const json& answer) {
  return answer.is_object() && answer.contains("entry") && answer["entry"].is_object() ? answer["entry"]
                                                                                       : json::object();
}

// A note without a folder text counts as being in kGeneralFolder, the same default the summaries
// use.
json notes_of_folder(const json& notes, const std::string& folder) {
  json out = json::array();
  for (const auto& n : notes)
    if (ja::text(n, "folder").value_or(kGeneralFolder) == folder) out.push_back(n);
  return out;
}

// The set removes duplicates and sorts by bytes. kGeneralFolder is put in front even when no note
// is in it, so the list is never empty.
std::vector<std::string> folder_list(const json& notes) {
  std::set<std::string> others;
  for (const auto& n : notes) {
    std::string f = ja::text(n, "folder").value_or("");
    if (!f.empty() && f != kGeneralFolder) others.insert(f);
  }
  std::vector<std::string> out = {kGeneralFolder};
  out.insert(out.end(), others.begin(), others.end());
  return out;
}

bool in_list(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Folder and slug are compared exactly as stored, without sanitizing. The `reachable` flag is
// needed because list_notes turns a 503 into an empty list, which would otherwise look like a
// missing note.
json require_note(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug) {
  bool reachable = true;
  for (const auto& n : list_notes(s, tenant, &reachable))
    if (n.is_object() && ja::text(n, "folder").value_or("") == folder && ja::text(n, "slug").value_or("") == slug)
      return n;
  // Without the node no note is known: it is out of reach, not missing.
  if (!reachable) throw http::HttpError(503, client::kOfflineText);
  throw http::Refusal::message(Code::NotFound, kNoteNotFound);
}

// The answer's flag of the node and, while it is out of reach, the text that says so.
json with_node_flag(json answer, bool reachable) {
  answer["vek_available"] = reachable;
  if (!reachable) answer["warning"] = client::kOfflineText;
  return answer;
}

// "report.pdf" -> {"report", ".pdf"}; a name whose only "." is its first character has no extension.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  // The last dot decides, so "a.tar.gz" splits into "a.tar" and ".gz", and its first alternative
  // in free_name is "a.tar_1.gz".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// `name`, or base_1.ext, base_2.ext, ...: the first that is neither taken nor a file in `dir`.
std::string free_name(const fs::path& dir, const std::string& name, const std::set<std::string>& taken) {
  // `taken` covers names promised earlier in the same operation that are not on disk yet.
  // symlink_status does not follow links, so a link whose target is gone still occupies its name.
  auto free = [&](const std::string& n) {
    std::error_code ec;
    return !taken.count(n) && !fs::exists(fs::symlink_status(dir / n, ec));
  };
  if (free(name)) return name;
  auto [base, ext] = split_extension(name);
  for (int i = 1;; ++i) {
    std::string candidate = base + "_" + std::to_string(i) + ext;
    if (free(candidate)) return candidate;
  }
}

// A file that is already gone is no error for fs::remove. Other failures are logged and the
// caller's operation goes on.
void remove_file_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) logger()->warn("notes: could not remove attachment " + p.string() + ": " + ec.message());
}

// Moves a regular file; across file systems by copy and remove.
void move_file(const fs::path& from, const fs::path& to) {
  // Any failed rename falls through to the copy. With copy_options::none the copy throws if the
  // target exists, and the source is removed only after the copy has succeeded.
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  fs::copy_file(from, to, fs::copy_options::none);
  fs::remove(from);
}

// Appending an accepted name to a directory goes down exactly one level: "", "..", "a/b" and
// "a\\b" fail, "..a" passes. A NUL is refused because system calls would end the path there.
bool is_one_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// `p` resolved with its links as far as it exists.
fs::path resolved(const fs::path& p) {
  // weakly_canonical accepts a path whose last parts do not exist yet, which is needed for
  // directories and files about to be created. On an error the path is only tidied as text,
  // without following links.
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

// Drops control characters and the characters of the set below, trims, and cuts to 100 code points
// (not bytes): " a/b: c " becomes "ab c". Dots are kept, so ".." comes through unchanged; that is
// why attachments_dir still tests the result with is_one_component.
std::string sanitize_name(std::string_view name) {
  std::u32string kept;
  for (char32_t c : code_points(name)) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    if (std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) continue;
    kept.push_back(c);
  }
  kept = trimmed(kept);
  if (kept.size() > 100) kept.resize(100);
  return kept.empty() ? "Untitled" : utf8::encode(kept);
}

// Lowercases, keeps letters, digits and "-", and turns each run of blanks and underscores into one
// "-": "Fix: 502 _after deploy" becomes "fix-502-after-deploy". The result has at most 80 code
// points, and text with nothing usable, such as "!!!", gives "untitled".
std::string slugify(std::string_view text) {
  std::u32string lowered;
  for (char32_t c : trimmed(code_points(text)))
    lowered.push_back(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode_ctype())));
  std::u32string out;
  bool in_run = false;
  for (char32_t c : lowered) {
    bool word = c == U'_' || iswalnum_l(static_cast<wint_t>(c), unicode_ctype());
    bool blank = is_blank(c);
    // A dropped character leaves `in_run` as it is, so the blanks around it still make one hyphen:
    // "a : b" becomes "a-b". A "-" in the text is kept and ends the run.
    if (!word && !blank && c != U'-') continue;
    if (blank || c == U'_') {
      if (!in_run) out.push_back(U'-');
      in_run = true;
      continue;
    }
    in_run = false;
    out.push_back(c);
  }
  if (out.size() > 80) out.resize(80);
  return out.empty() ? "untitled" : utf8::encode(out);
}

// Slugs need to differ only within a folder, judged by the list passed in. With "fix" and "fix-1"
// in use, "fix" gives "fix-2".
std::string unique_slug(const json& notes, const std::string& folder, const std::string& base) {
  std::set<std::string> used;
  for (const auto& n : notes_of_folder(notes, folder)) used.insert(ja::text(n, "slug").value_or(""));
  if (!used.count(base)) return base;
  for (int i = 1;; ++i) {
    std::string candidate = base + "-" + std::to_string(i);
    if (!used.count(candidate)) return candidate;
  }
}

// A tenant without a scope uses the root itself, any other a subdirectory named by its scope. The
// scope becomes part of a path, so one that is not a single component is refused.
fs::path attachments_root(const Paths& dirs, const tenant::Tenant& tenant) {
  fs::path root = dirs.library / "attachments" / "notes";
  std::optional<std::string> scope = vek::client::scope_of(tenant);
  if (!scope) return root;
  if (!is_one_component(*scope)) throw http::Refusal::message(Code::Invalid, "Invalid path");
  return root / *scope;
}

// Finds where a folder's files belong; the directory need not exist. The result is nullopt when
// the name is no single component or when its directory, with links followed, is not directly
// below the tenant's root. Most callers then act as if there were no files, while
// upload_attachments refuses.
std::optional<fs::path> attachments_dir(const Paths& dirs, const tenant::Tenant& tenant, const std::string& folder) {
  std::string name = sanitize_name(folder);
  if (!is_one_component(name)) return std::nullopt;
  // Both sides of the parent comparison must be resolved: if the Library itself were reached
  // through a link, a resolved directory would never match an unresolved root.
  fs::path root = resolved(attachments_root(dirs, tenant));
  fs::path dir = resolved(root / name);
  if (dir.parent_path() != root) return std::nullopt;
  return dir;
}

// The same test for a file in a folder's directory. The path returned is the resolved one, so for
// a link to a neighbouring file it is that file's path, and a link leading out of the directory
// gives nullopt.
std::optional<fs::path> attachment_path(const fs::path& dir, const std::string& name) {
  if (!is_one_component(name)) return std::nullopt;
  fs::path p = resolved(dir / name);
  if (p.parent_path() != resolved(dir)) return std::nullopt;
  return p;
}

// Attachments are recorded either as plain strings or as objects with a "name", and both forms are
// read. Entries without a name are left out, so the result can be shorter than the stored array.
std::vector<std::string> attachment_names(const json& note) {
  std::vector<std::string> out;
  if (!note.is_object() || !note.contains("attachments") || !note["attachments"].is_array()) return out;
  for (const auto& a : note["attachments"]) {
    if (a.is_string()) out.push_back(a.get<std::string>());
    else if (std::string n = ja::text(a, "name").value_or(""); !n.empty()) out.push_back(n);
  }
  return out;
}

// A 503 becomes an empty list with `*reachable` set to false, so that views can still answer while
// the node is away; other errors pass through. A caller that passes no flag cannot tell an
// unreachable node from one without notes, which is why operations that write also call
// require_vek_or_fail_fast.
json list_notes(Services& s, const tenant::Tenant& tenant, bool* reachable) {
  if (reachable) *reachable = true;
  try {
    json answer = client::request(s.vek, "GET", client::with_scope("/v1/notes", tenant));
    if (answer.is_object() && answer.contains("entries") && answer["entries"].is_array()) return answer["entries"];
    return json::array();
  } catch (const http::HttpError& e) {
    if (e.status() != 503) throw;
    if (reachable) *reachable = false;
    return json::array();
  }
}

// Absence is answered with nullopt instead of an exception, so the caller picks its own error. An
// unreachable node reads as absence too, since list_notes then gives an empty list.
std::optional<json> resolve_note(Services& s, const tenant::Tenant& tenant, const std::string& folder,
                                 const std::string& slug) {
  for (const auto& n : list_notes(s, tenant))
    if (n.is_object() && ja::text(n, "folder").value_or("") == folder && ja::text(n, "slug").value_or("") == slug)
      return n;
  return std::nullopt;
}

// The note was found in a list fetched earlier and may have been deleted since, so the node's 404
// is turned into the same refusal as a failed lookup. The result is the entry from the answer, or
// an empty object.
json update_note(Services& s, const tenant::Tenant& tenant, const json& note, const json& patch) {
  try {
    return entry_of(client::request(s.vek, "PUT", client::with_scope(note_path(note), tenant), patch));
  } catch (const http::HttpError& e) {
    if (e.status() == 404) throw http::Refusal::message(Code::NotFound, kNoteNotFound);
    throw;
  }
}

// While the node is out of reach this still succeeds, with kGeneralFolder alone and the warning
// from with_node_flag.
json note_folders(Services& s, const tenant::Tenant& tenant) {
  bool reachable = true;
  json notes = list_notes(s, tenant, &reachable);
  return with_node_flag({{"status", "ok"}, {"folders", folder_list(notes)}}, reachable);
}

// Since a folder exists only through its notes, an empty "Untitled Note" is posted into it to
// bring it into being. No note is in the new folder yet, so its slug is always "untitled-note".
json create_folder(Services& s, const tenant::Tenant& tenant, const std::string& name) {
  std::string folder = sanitize_name(name);
  json notes = list_notes(s, tenant);
  if (in_list(folder_list(notes), folder)) throw http::Refusal::message(Code::Invalid, "Folder already exists");
  client::require_vek_or_fail_fast(s.vek);
  json body = {{"slug", unique_slug(notes, folder, slugify("untitled note"))},
               {"title", "Untitled Note"},
               {"folder", folder},
               {"content", ""},
               {"links", json::array()},
               {"attachments", json::array()}};
  client::request(s.vek, "POST", client::with_scope("/v1/notes", tenant), body);
  return {{"status", "ok"}, {"folder", folder}};
}

namespace {

// A free name in `dir` for `stem`: stem, stem-1, stem-2, ...
fs::path free_entry(const fs::path& dir, const std::string& stem) {
  std::error_code ec;
  fs::path p = dir / stem;
  // The first name tried is the plain stem. A dangling link counts as existing here too, so it is
  // not replaced.
  for (int i = 1; fs::exists(fs::symlink_status(p, ec)); ++i) p = dir / (stem + "-" + std::to_string(i));
  return p;
}

// A renamed folder's attachment directory moves to its new name. A directory of the new name that is
// left over (no note is in that folder) is merged into: every moved file keeps its name, and a
// left-over file of the same name steps aside as "<name>.leftover". The old directory goes only once
// it is empty. Answers what could not be moved (name: reason).
std::vector<std::string> move_attachments(const fs::path& src, const fs::path& dst) {
  // A folder that never had attachments has no directory. That is a success with nothing to move,
  // not a failure.
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(src, ec))) return {};
  // With no directory of the new name in the way, one rename moves everything at once, and a
  // failure is reported under the old directory's name.
  if (!fs::exists(fs::symlink_status(dst, ec))) {
    fs::create_directories(dst.parent_path(), ec);
    fs::rename(src, dst, ec);
    if (!ec) return {};
    return {src.filename().string() + ": " + ec.message()};
  }
  if (!fs::is_directory(fs::symlink_status(dst, ec))) return {dst.filename().string() + ": not a directory"};
  std::vector<std::string> failed;
  std::vector<fs::path> entries;
  // The entries are collected before the first move, because the moves take them out of the very
  // directory being read. An error while reading ends the loop and is reported before anything has
  // moved.
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return {src.filename().string() + ": " + ec.message()};
  for (const auto& from : entries) {
    const std::string name = from.filename().string();
    const fs::path to = dst / name;
    std::error_code step;
    if (fs::exists(fs::symlink_status(to, step))) {
      // A left-over "a.pdf" becomes "a.pdf.leftover", or "a.pdf.leftover-1" if that is taken too.
      // If it cannot step aside the incoming file stays where it is, because renaming onto the
      // name would replace the left-over.
      fs::rename(to, free_entry(dst, name + ".leftover"), step);
      if (step) {
        failed.push_back(name + ": " + step.message());
        continue;
      }
    }
    fs::rename(from, to, step);
    if (step) failed.push_back(name + ": " + step.message());
  }
  if (failed.empty()) fs::remove(src, ec);
  return failed;
}

}  // namespace

// Refusals are settled before anything is written. Renaming a folder to its own name, or to one
// that is the same after sanitizing, is refused as already existing, because `to` is then in the
// list.
json rename_folder(Services& s, const tenant::Tenant& tenant, const std::string& old_name,
                   const std::string& new_name) {
  std::string from = sanitize_name(old_name), to = sanitize_name(new_name);
  if (from == kGeneralFolder) throw http::Refusal::message(Code::Invalid, "Cannot rename General folder");
  json notes = list_notes(s, tenant);
  std::vector<std::string> folders = folder_list(notes);
  if (!in_list(folders, from)) throw http::Refusal::message(Code::NotFound, kFolderNotFound);
  if (in_list(folders, to)) throw http::Refusal::message(Code::Invalid, "Target folder already exists");
  client::require_vek_or_fail_fast(s.vek);
  // Every note is updated before the directory moves, so an update that throws leaves the
  // attachments under the old name.
  for (const auto& n : notes_of_folder(notes, from)) update_note(s, tenant, n, {{"folder", to}});
  auto src = attachments_dir(s.paths, tenant, from), dst = attachments_dir(s.paths, tenant, to);
  if (src && dst) {
    std::vector<std::string> failed = move_attachments(*src, *dst);
    // The notes are already in the new folder at this point, so the error says what did move and
    // names the files that did not.
    if (!failed.empty()) {
      logger()->warn("notes: could not move the attachments of " + from + ": " + str::join(failed, "; "));
      throw http::Refusal::message(Code::Internal, "The notes are now in '" + to +
                                                       "', but these attachments are still in '" + from +
                                                       "': " + str::join(failed, "; "));
    }
  }
  return {{"status", "ok"}, {"folder", to}};
}

// A folder without notes does not exist, hence the 404 for an empty selection. The attachment
// directory goes last, after the node has given up every note in it.
json delete_folder(Services& s, const tenant::Tenant& tenant, const std::string& name) {
  std::string folder = sanitize_name(name);
  if (folder == kGeneralFolder) throw http::Refusal::message(Code::Invalid, "Cannot delete General folder");
  json notes = notes_of_folder(list_notes(s, tenant), folder);
  if (notes.empty()) throw http::Refusal::message(Code::NotFound, kFolderNotFound);
  client::require_vek_or_fail_fast(s.vek);
  for (const auto& n : notes) {
    try {
      client::request(s.vek, "DELETE", client::with_scope(note_path(n), tenant));
    } catch (const http::HttpError& e) {
      // A note that is already gone is what was wanted, so a 404 does not stop the rest of the
      // folder from being deleted.
      if (e.status() != 404) throw;
    }
  }
  std::error_code ec;
  if (auto dir = attachments_dir(s.paths, tenant, folder); dir && fs::is_directory(fs::symlink_status(*dir, ec)))
    fs::remove_all(*dir, ec);
  return {{"status", "ok"}};
}

// Missing texts become empty strings rather than null; list_note_summaries relies on that when it
// reads "modified" as a string. The counts are the raw array sizes.
json note_summary(const json& note) {
  std::size_t links = note.contains("links") && note["links"].is_array() ? note["links"].size() : 0;
  std::size_t attachments =
      note.contains("attachments") && note["attachments"].is_array() ? note["attachments"].size() : 0;
  return {{"slug", ja::text(note, "slug").value_or("")},
          {"title", ja::text(note, "title").value_or("")},
          {"folder", ja::text(note, "folder").value_or(kGeneralFolder)},
          {"modified", ja::text(note, "updated_at").value_or("")},
          {"created", ja::text(note, "created_at").value_or("")},
          {"linkCount", links},
          {"attachmentCount", attachments}};
}

// Combines the stored record with what is on disk now: an attachment whose file is missing stays
// in the list with exists false and size 0.
json note_detail(const Paths& dirs, const tenant::Tenant& tenant, const json& note) {
  std::string folder = ja::text(note, "folder").value_or(kGeneralFolder);
  auto dir = attachments_dir(dirs, tenant, folder);
  json attachments = json::array();
  for (const std::string& name : attachment_names(note)) {
    std::optional<fs::path> p = dir ? attachment_path(*dir, name) : std::nullopt;
    std::error_code ec;
    bool exists = p && fs::is_regular_file(*p, ec);
    uintmax_t size = exists ? fs::file_size(*p, ec) : 0;
    // file_size signals failure through `ec` and returns a huge value. The test on `ec` turns that
    // into 0, for instance when the file vanishes between the two calls.
    attachments.push_back({{"name", name}, {"exists", exists}, {"size", ec ? 0 : size}});
  }
  return {{"slug", ja::text(note, "slug").value_or("")},
          {"title", ja::text(note, "title").value_or("")},
          {"folder", folder},
          {"content", ja::text(note, "content").value_or("")},
          {"links", note.contains("links") && note["links"].is_array() ? note["links"] : json::array()},
          {"attachments", attachments},
          {"created", note.contains("created_at") ? note["created_at"] : json(nullptr)},
          {"modified", note.contains("updated_at") ? note["updated_at"] : json(nullptr)}};
}

json list_note_summaries(Services& s, const tenant::Tenant& tenant, const std::optional<std::string>& folder) {
  json notes = json::array();
  bool reachable = true;
  for (const auto& n : list_notes(s, tenant, &reachable))
    if (n.is_object() && (!folder || ja::text(n, "folder").value_or(kGeneralFolder) == *folder))
      notes.push_back(note_summary(n));
  // Newest first, by comparing the timestamps as text. Notes without one come last, and equal ones
  // keep the node's order because the sort is stable.
  std::stable_sort(notes.begin(), notes.end(), [](const json& a, const json& b) {
    return a["modified"].get<std::string>() > b["modified"].get<std::string>();
  });
  return with_node_flag({{"status", "ok"}, {"notes", notes}}, reachable);
}

// The node is checked before the list is read, since a list emptied by an outage would make every
// slug look free. An empty title is stored empty; only the slug falls back to "untitled".
json create_note(Services& s, const tenant::Tenant& tenant, const NoteFields& fields) {
  client::require_vek_or_fail_fast(s.vek);
  std::string folder = sanitize_name(fields.folder);
  std::string slug =
      unique_slug(list_notes(s, tenant), folder, slugify(fields.title.empty() ? "untitled" : fields.title));
  json body = {{"slug", slug},          {"title", fields.title},       {"folder", folder}, {"content", fields.content},
               {"links", fields.links}, {"attachments", json::array()}};
  client::request(s.vek, "POST", client::with_scope("/v1/notes", tenant), body);
  return {{"status", "ok"}, {"slug", slug}, {"folder", folder}};
}

json get_note(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug) {
  return {{"status", "ok"}, {"note", note_detail(s.paths, tenant, require_note(s, tenant, folder, slug))}};
}

json change_note(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug,
                 const json& patch) {
  // A node known to be down answers its own 503 before the note is looked up: its list would read as
  // empty and the note as missing.
  client::require_vek_or_fail_fast(s.vek);
  json note = require_note(s, tenant, folder, slug);
  // Only these three keys are passed on, so a folder, slug or attachment list in the patch has no
  // effect here. A null counts as not given and cannot clear a field.
  json body = json::object();
  for (const char* key : {"title", "content", "links"})
    if (patch.contains(key) && !patch[key].is_null()) body[key] = patch[key];
  json entry = update_note(s, tenant, note, body);
  // The slug in the node's answer wins over the one asked for, and the old one is the fallback
  // when the answer has none.
  std::string new_slug = ja::text(entry, "slug").value_or("");
  return {{"status", "ok"},
          {"slug", new_slug.empty() ? slug : new_slug},
          {"modified", entry.contains("updated_at") ? entry["updated_at"] : json(nullptr)}};
}

json move_note(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug,
               const std::string& target_folder) {
  client::require_vek_or_fail_fast(s.vek);
  // Held from reading the list to the last file move. Uploads, attachment deletions and promotions
  // take the same lock, so none of them changes this note's files or attachment list in between.
  std::lock_guard lock(s.knowledge_locks.notes);
  json notes = list_notes(s, tenant);
  std::optional<json> note;
  for (const auto& n : notes)
    if (n.is_object() && ja::text(n, "folder").value_or("") == folder && ja::text(n, "slug").value_or("") == slug)
      note = n;
  if (!note) throw http::Refusal::message(Code::NotFound, kNoteNotFound);
  std::string target = sanitize_name(target_folder);
  // The slug must be free in the target folder: "fix" moved to a folder that already has a "fix"
  // becomes "fix-1", and the answer tells the caller the new slug.
  std::string new_slug = unique_slug(notes, target, slug);

  // The files that move along, each under a name free in the target directory (a taken name gets the
  // upload's "_1" form and the note records it), settled before the node is told.
  auto src = attachments_dir(s.paths, tenant, ja::text(*note, "folder").value_or(kGeneralFolder));
  auto dst = attachments_dir(s.paths, tenant, target);
  std::vector<std::pair<fs::path, fs::path>> moves;
  json patch = {{"folder", target}, {"slug", new_slug}};
  std::error_code ec;
  // Files are planned only when both directories are valid and differ. Within one directory each
  // file would find its own name taken and be renamed for nothing.
  if (src && dst && *src != *dst && fs::is_directory(*src, ec) && note->contains("attachments") &&
      (*note)["attachments"].is_array()) {
    std::set<std::string> taken;
    json list = json::array();
    bool renamed = false;
    // `a` is a copy, so a new name goes into `list` and leaves the fetched note alone.
    for (json a : (*note)["attachments"]) {
      std::string name = a.is_string() ? a.get<std::string>() : ja::text(a, "name").value_or("");
      auto from = attachment_path(*src, name);
      // An entry without a regular file behind it is not planned for moving, but its record still
      // goes into `list` unchanged.
      if (from && fs::is_regular_file(fs::symlink_status(*from, ec)) && attachment_path(*dst, name)) {
        // If the target has a "report.pdf", this one becomes "report_1.pdf". Adding the result to
        // `taken` keeps a later attachment of the same note from being given that name, as nothing
        // has been moved yet.
        std::string to = free_name(*dst, name, taken);
        taken.insert(to);
        moves.emplace_back(*from, *dst / to);
        if (to != name) {
          renamed = true;
          if (a.is_string()) a = to;
          else a["name"] = to;
        }
      }
      list.push_back(a);
    }
    // Without a rename the attachment list is left out of the patch, since the records still hold.
    if (renamed) patch["attachments"] = list;
  }
  // The node is told first: if it refuses, the exception leaves before any file has moved.
  update_note(s, tenant, *note, patch);
  if (!moves.empty()) fs::create_directories(*dst);
  for (const auto& [from, to] : moves) {
    // The note has already moved, so a file that cannot follow is logged and the others are still
    // tried.
    try {
      move_file(from, to);
    } catch (const std::exception& e) {
      logger()->warn("notes: could not move attachment " + from.string() + ": " + e.what());
    }
  }
  return {{"status", "ok"}, {"slug", new_slug}, {"folder", target}};
}

json delete_note(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug) {
  client::require_vek_or_fail_fast(s.vek);
  json note = require_note(s, tenant, folder, slug);
  try {
    client::request(s.vek, "DELETE", client::with_scope(note_path(note), tenant));
  } catch (const http::HttpError& e) {
    // Someone else may have deleted the note since the lookup. The 404 is accepted, so the
    // attachment files are still cleaned up below.
    if (e.status() != 404) throw;
  }
  if (auto dir = attachments_dir(s.paths, tenant, ja::text(note, "folder").value_or(kGeneralFolder))) {
    for (const std::string& name : attachment_names(note)) {
      std::error_code ec;
      if (auto p = attachment_path(*dir, name); p && fs::is_regular_file(fs::symlink_status(*p, ec)))
        remove_file_quietly(*p);
    }
  }
  return {{"status", "ok"}};
}

json upload_attachments(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug,
                        const std::vector<Upload>& uploads) {
  // Taken before the note is read, because the attachment list is sent back whole: a change made
  // by another upload in between would be overwritten.
  std::lock_guard lock(s.knowledge_locks.notes);
  client::require_vek_or_fail_fast(s.vek);
  json note = require_note(s, tenant, folder, slug);
  auto dir = attachments_dir(s.paths, tenant, ja::text(note, "folder").value_or(kGeneralFolder));
  if (!dir) throw http::Refusal::message(Code::Invalid, "Invalid path");

  // The stored entries are kept in `list` as they are, in either form; `names` and `taken` serve
  // only to find free names.
  json list = note.contains("attachments") && note["attachments"].is_array() ? note["attachments"] : json::array();
  std::vector<std::string> names = attachment_names(note);
  std::set<std::string> taken(names.begin(), names.end());
  std::string now = local_time::iso(local_time::now_local());
  // Every name is settled and checked before the first byte is written.
  std::vector<std::pair<const Upload*, std::string>> planned;
  for (const Upload& u : uploads) {
    // An upload without a filename is called "file_" plus the first 8 characters of a new id.
    // Given names are sanitized first, so the collision test sees the name that will be stored.
    std::string name = u.filename.empty() ? "file_" + db::new_uuid().substr(0, 8) : sanitize_name(u.filename);
    name = free_name(*dir, name, taken);
    if (!attachment_path(*dir, name)) throw http::Refusal::message(Code::Invalid, "Invalid path");
    // Two uploads called "a.png" in one request are stored as "a.png" and "a_1.png", because the
    // first reserves its name here before it is on disk.
    taken.insert(name);
    planned.emplace_back(&u, name);
  }
  fs::create_directories(*dir);
  json added = json::array();
  for (const auto& [u, name] : planned) {
    // copy_options::none makes the copy throw if a file of that name has appeared since planning,
    // rather than replace it.
    fs::copy_file(u->file, *dir / name, fs::copy_options::none);
    list.push_back({{"id", db::new_uuid()},
                    {"name", name},
                    {"content_type", u->content_type.empty() ? "application/octet-stream" : u->content_type},
                    {"uploaded_at", now}});
    added.push_back(name);
  }
  // One update after all copies, so the note never lists a file of this request that has not been
  // written.
  update_note(s, tenant, note, {{"attachments", list}});
  return {{"status", "ok"}, {"added", added}};
}

json delete_attachment(Services& s, const tenant::Tenant& tenant, const std::string& folder, const std::string& slug,
                       const std::string& filename) {
  std::lock_guard lock(s.knowledge_locks.notes);
  client::require_vek_or_fail_fast(s.vek);
  json note = require_note(s, tenant, folder, slug);
  if (auto dir = attachments_dir(s.paths, tenant, ja::text(note, "folder").value_or(kGeneralFolder))) {
    std::error_code ec;
    if (auto p = attachment_path(*dir, filename); p && fs::is_regular_file(fs::symlink_status(*p, ec)))
      remove_file_quietly(*p);
  }
  // The list is rebuilt without the entries of that name, whether or not a file was found. An
  // unknown filename leaves it as it was and still answers ok.
  json list = json::array();
  if (note.contains("attachments") && note["attachments"].is_array())
    for (const auto& a : note["attachments"])
      if ((a.is_string() ? a.get<std::string>() : ja::text(a, "name").value_or("")) != filename) list.push_back(a);
  update_note(s, tenant, note, {{"attachments", list}});
  return {{"status", "ok"}};
}

// Works from the disk alone, so downloads do not depend on the node. A bad folder, a bad name and
// a missing file all give the same 404.
fs::path attachment_for_download(const Paths& dirs, const tenant::Tenant& tenant, const std::string& folder,
                                 const std::string& filename) {
  auto dir = attachments_dir(dirs, tenant, folder);
  std::optional<fs::path> p = dir ? attachment_path(*dir, filename) : std::nullopt;
  std::error_code ec;
  if (!p || !fs::is_regular_file(*p, ec)) throw http::Refusal::message(Code::NotFound, "Attachment not found");
  return *p;
}

void ensure_attachments_root(const Paths& dirs) {
  // Errors end up in `ec` and are dropped, so a failure to create the directory does not stop the
  // start-up; uploads and moves create the directories they need themselves.
  std::error_code ec;
  // The Library itself is made where it is first needed, never by the start-up of this module.
  if (fs::is_directory(dirs.library, ec)) fs::create_directories(attachments_root(dirs, tenant::Tenant::local()), ec);
}

}  // namespace zom::knowledge
