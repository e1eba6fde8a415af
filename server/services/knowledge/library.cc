/*
 * Reads, lists, counts, exports and seeds the knowledge files on disk. Paths come from folders();
 * listing and lookup go through the user, factory and root folders in that order, read_kb_file
 * turns a file into an Entry, and meta_public shapes the entry for display. Counting a suggestion
 * rewrites the file under its lock, while an export renders a marked block and upserts it through
 * the user-file writer. Nothing is cached between calls: the files and their .seed-version markers
 * are the state. Exports call export_destination first, because upsert_chunk_in_file takes an
 * already resolved destination.
 */
#include "services/knowledge/library.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/file_text.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "services/knowledge/front_matter.h"
#include "services/projects/allowed_roots.h"
#include "services/services.h"
#include "services/user_files/user_files.h"
#include "services/vek/client.h"

namespace zom::knowledge {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.knowledge">(); }

// A counter's value (`name`'s): a whole number (or a text holding one); missing or empty is 0.
long long counter(const json& value, const char* name) {
  if (value.is_null()) return 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // A float passes when it has no fraction: 3.0 counts as 3, while 2.5 falls through to the
    // throw at the end.
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
  }
  if (value.is_string()) {
    std::string t = str::trim(value.get<std::string>());
    if (t.empty()) return 0;
    std::size_t pos = 0;
    // std::stoll throws on "many" and stops early on "12abc"; there pos is 2 rather than 5, so the
    // text is refused below instead of being counted as 12.
    long long v = std::stoll(t, &pos);
    if (pos == t.size()) return v;
  }
  throw std::runtime_error(std::string(name) + " is not a whole number");
}

// True for a file directly in the folder, not in a subfolder. The paths are compared as spelled,
// without resolving links.
bool inside(const fs::path& folder, const fs::path& path) {
  return path.parent_path().lexically_normal() == folder.lexically_normal();
}

// Whether a member's value may stand for the fallback: not null, and a list, boolean or text where the
// fallback is one.
bool of_kind(const json& value, const json& fallback) {
  // A null or number fallback sets no kind, so any value but null passes: version may be a text
  // although its fallback is 1.
  if (value.is_null()) return false;
  if (fallback.is_array() && !value.is_array()) return false;
  if (fallback.is_boolean() && !value.is_boolean()) return false;
  return !fallback.is_string() || value.is_string();
}

}  // namespace

std::string read_text(const fs::path& p) {
  auto text = file_text::read(p);
  if (!text) throw std::runtime_error("cannot read " + p.string());
  return *text;
}

json kind_or(const json& value, json fallback) {
  if (!of_kind(value, fallback)) return fallback;
  return value;
}

json kind_or(json&& value, json fallback) {
  if (!of_kind(value, fallback)) return fallback;
  return std::move(value);
}

Folders folders(const Environment& env, const Paths& dirs) {
  Folders f;
  if (!env.knowledge_dir.empty()) {
    // A relative setting is taken from the working directory and made absolute here, so later path
    // comparisons work on a full path.
    f.root = fs::absolute(app_paths::expand_user(env.knowledge_dir, dirs.home)).lexically_normal();
  } else {
    f.root = dirs.data / "knowledge";
  }
  f.factory = f.root / "factory";
  f.user = f.root / "user";
  return f;
}

void ensure_folders(const Folders& f) {
  // Errors are dropped on purpose of the signature: a folder that could not be made shows up later
  // as an empty listing from kb_files_in.
  std::error_code ec;
  fs::create_directories(f.factory, ec);
  fs::create_directories(f.user, ec);
}

// Guards the lookups that join an id to a folder. With a "/" let through, "../factory/seeded"
// would leave the user folder and reach another one.
bool is_file_name_id(const std::string& id) {
  if (id.empty() || id.size() > 200 || id.front() == '.') return false;
  // Unsigned, because a plain char may be signed, and the bytes of a UTF-8 letter would then be
  // negative and fail the < 0x20 test.
  for (unsigned char c : id)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

Entry read_kb_file(const Folders& f, const fs::path& path) {
  std::string text = read_text(path);
  FrontMatter parsed = parse_front_matter(text);
  const json& fm = parsed.header;
  std::string stem = path.stem().string();
  std::string source;
  // The place decides before the header does: a file in the factory or user folder cannot claim
  // another source. The header's own value counts for files elsewhere, such as those directly in
  // the root.
  if (inside(f.factory, path)) source = "factory";
  else if (app_paths::lies_within(path, f.user)) source = "user";
  else source = ja::as_text(kind_or(ja::member(fm, "source"), "user"));

  // Anything but the three known words becomes null, which leaves meta_public to choose the
  // default from the source.
  json status = kind_or(ja::member(fm, "status"), nullptr);
  if (!(status.is_string() && (status == "unverified" || status == "pending_verification" || status == "verified")))
    status = nullptr;
  json tags = kind_or(ja::member(fm, "tags"), json::array());
  if (!tags.is_array()) tags = json::array();
  json exported = kind_or(ja::member(fm, "exported_to"), json::array());
  if (!exported.is_array()) exported = json::array();

  Entry e;
  e.path = path;
  e.front_matter = fm;
  e.content = parsed.body;
  // A header value of the wrong kind falls back like a missing one: a title or id that YAML reads
  // as the number 42 is no text, so the file's stem is used. A bad counter is not replaced but
  // throws, and the whole read fails.
  e.fields = {{"id", ja::as_text(kind_or(ja::member(fm, "id"), stem))},
              {"title", kind_or(ja::member(fm, "title"), stem)},
              {"category", kind_or(ja::member(fm, "category"), "Troubleshooting")},
              {"source", source},
              {"tags", tags},
              {"created_at", kind_or(ja::member(fm, "created_at"), "")},
              {"updated_at", kind_or(ja::member(fm, "updated_at"), "")},
              {"created_from", kind_or(ja::member(fm, "created_from"), nullptr)},
              {"origin_note_id", kind_or(ja::member(fm, "origin_note_id"), nullptr)},
              {"extends", kind_or(ja::member(fm, "extends"), nullptr)},
              {"exported_to", exported},
              {"version", kind_or(ja::member(fm, "version"), 1)},
              {"status", status},
              {"times_suggested", counter(ja::member(fm, "times_suggested"), "times_suggested")},
              {"times_used", counter(ja::member(fm, "times_used"), "times_used")},
              {"times_feedback", counter(ja::member(fm, "times_feedback"), "times_feedback")},
              {"success_rate", kind_or(ja::member(fm, "success_rate"), nullptr)},
              {"last_used_at", kind_or(ja::member(fm, "last_used_at"), "")},
              {"last_suggested_at", kind_or(ja::member(fm, "last_suggested_at"), "")}};
  return e;
}

// Expects fields as read_kb_file fills them, with all keys present: indexing a const json object
// with a missing key is undefined behaviour.
json meta_public(const Entry& entry) {
  const json& e = entry.fields;
  std::string source = e.value("source", "user");
  json status = e["status"];
  if (status.is_null()) status = source == "factory" ? "verified" : "unverified";
  json exported = e["exported_to"].is_array() ? e["exported_to"] : json::array();
  json out = {{"id", e["id"]},
              {"title", e["title"]},
              {"category", e["category"]},
              {"source", source},
              {"tags", e["tags"]},
              {"created_at", e["created_at"]},
              {"updated_at", e["updated_at"]},
              {"created_from", e["created_from"]},
              {"origin_note_id", e["origin_note_id"]},
              {"extends", e["extends"]},
              {"exported_to", exported},
              {"version", e["version"].is_null() ? json(1) : e["version"]},
              {"status", status}};
  // counter() turns a missing count into 0, so an entry from read_kb_file shows its three counts
  // even when they are 0; success_rate is the one that can be null and drop out.
  for (const char* key : {"times_suggested", "times_used", "times_feedback", "success_rate"})
    if (!e[key].is_null()) out[key] = e[key];
  // Missing times were read as "", which means "not yet" and is left out of the view.
  for (const char* key : {"last_used_at", "last_suggested_at"})
    if (!(e[key].is_null() || (e[key].is_string() && e[key].get<std::string>().empty()))) out[key] = e[key];
  return out;
}

std::vector<fs::path> kb_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A missing folder sets ec and gives an empty list; an error on the way ends the loop and keeps
  // what was found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || !str::ends_with(name, ".md")) continue;
    std::error_code sec;
    // symlink_status does not follow links, so a link is not listed even when it leads to a
    // regular file. find_kb_path applies the same test, which keeps listing and lookup in
    // agreement.
    if (!fs::is_regular_file(it->symlink_status(sec))) continue;
    out.push_back(it->path());
  }
  // The order of directory iteration is unspecified; sorting makes listings repeatable.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

// Duplicates stay: an id with both a user and a factory file is listed twice, the user file first.
std::vector<fs::path> list_kb_paths(const Folders& f) {
  ensure_folders(f);
  std::vector<fs::path> out = kb_files_in(f.user);
  for (auto& p : kb_files_in(f.factory)) out.push_back(p);
  for (auto& p : kb_files_in(f.root)) out.push_back(p);
  return out;
}

std::optional<fs::path> find_kb_path(const Folders& f, const std::string& id) {
  if (!is_file_name_id(id)) return std::nullopt;
  // The first hit wins, so a user file hides the factory file of the same id. find_factory_path
  // goes straight to the factory folder and still finds the hidden one.
  for (const fs::path& folder : {f.user, f.factory, f.root}) {
    fs::path p = folder / (id + ".md");
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(p, ec))) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_factory_path(const Folders& f, const std::string& id) {
  if (!is_file_name_id(id)) return std::nullopt;
  fs::path p = f.factory / (id + ".md");
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(p, ec))) return p;
  return std::nullopt;
}

bool is_tessaryns(const json& node_entry) {
  if (!node_entry.is_object()) return false;
  auto source = node_entry.find("source");
  if (source == node_entry.end() || !source->is_string()) return false;
  // A user entry passes before its product is looked at, so one that names another product is
  // shown too.
  if (*source == "user") return true;
  if (*source != "factory") return false;
  auto product = node_entry.find("product");
  return product != node_entry.end() && product->is_string() && *product == vek::client::kProduct;
}

void increment_times_suggested_for_ids(const Folders& f, const std::vector<std::string>& ids) {
  // Ids are handled one by one, each with its own catch, so a failure is logged and the rest still
  // count. An id given twice is counted twice.
  for (const std::string& raw : ids) {
    std::string id = str::trim(raw);
    if (id.empty()) continue;
    try {
      auto path = find_kb_path(f, id);
      if (!path) continue;
      // Read, counted and written back under the file's own lock, so that no concurrent count is lost.
      state_file::update_text(
          *path,
          [&](const std::optional<std::string>& text) -> std::optional<std::string> {
            // Returning no text tells the update to leave the file as it is.
            if (!text) return std::nullopt;
            // Must come before the parse. A header with "title: a --- b" would otherwise be
            // written back as "title: a", with " b" and the old closing marker moved into the
            // body.
            if (!safe_to_rewrite(*text)) {
              logger()->warn("Knowledge file {} has a header that would not survive a rewrite; not counted",
                             path->filename().string());
              return std::nullopt;
            }
            FrontMatter parsed = parse_front_matter(*text);
            json fm = parsed.header.is_object() ? parsed.header : json::object();
            std::string now = local_time::iso(local_time::now_local());
            // A count that is no whole number throws out of the callback; the catch below logs it
            // and the file keeps its bytes.
            fm["times_suggested"] = counter(ja::member(fm, "times_suggested"), "times_suggested") + 1;
            fm["last_suggested_at"] = now;
            if (!fm.contains("id") || fm["id"].is_null()) fm["id"] = id;
            // updated_at is filled when missing but not moved forward, so a suggestion does not
            // look like an edit.
            if (!fm.contains("updated_at") || fm["updated_at"].is_null()) fm["updated_at"] = now;
            return dump_front_matter(fm) + parsed.body;
          },
          {.keep_mode = true});
    } catch (const std::exception& e) {
      logger()->warn("Could not count a suggestion of knowledge entry {}: {}", id,
                     redact::mask_sensitive_str(e.what()));
    }
  }
}

// The id is followed by ":start" or ":end", so a search for the block of "e1" does not hit the one
// of "e10", and blocks of several entries can share one file.
std::string block_start_marker(const std::string& id) { return "<!-- tessaryn-chunk:" + id + ":start -->"; }
std::string block_end_marker(const std::string& id) { return "<!-- tessaryn-chunk:" + id + ":end -->"; }

// Takes knowledge entries and chunks alike, so any field may be missing: absent texts become
// empty, and absent tags show as a dash.
std::string render_chunk_block(const json& entry) {
  std::string id = entry.contains("id") ? ja::as_text(entry["id"]) : "";
  std::string title = entry.contains("title") && !entry["title"].is_null() ? ja::as_text(entry["title"]) : "";
  std::string category =
      entry.contains("category") && !entry["category"].is_null() ? ja::as_text(entry["category"]) : "";
  std::vector<std::string> tags;
  if (entry.contains("tags") && entry["tags"].is_array())
    for (const auto& t : entry["tags"]) tags.push_back(ja::as_text(t));
  std::string summary = "> **ID**: `" + id + "` | **Category**: " + category +
                        " | **Tags**: " + (tags.empty() ? "—" : str::join(tags, ", "));
  if (entry.contains("extends") && !entry["extends"].is_null() &&
      !(entry["extends"].is_string() && entry["extends"].get<std::string>().empty()))
    summary += " | **Extends**: `" + ja::as_text(entry["extends"]) + "`";
  std::string content =
      entry.contains("content") && entry["content"].is_string() ? entry["content"].get<std::string>() : "";
  // Trimming the content keeps its own blank lines from adding to the block's fixed spacing. The
  // block ends at its end marker, so a replacement leaves whatever followed the old one untouched.
  return block_start_marker(id) + "\n# " + title + "\n\n" + summary + "\n\n" + str::trim(content) + "\n" +
         block_end_marker(id);
}

std::string upsert_block_in_text(const std::string& text, const std::string& id, const std::string& block) {
  std::string start = block_start_marker(id), end = block_end_marker(id);
  auto s = text.find(start);
  if (s != std::string::npos) {
    // The search starts behind the start marker, so a stray end marker earlier in the text cannot
    // give a range that runs backwards.
    auto e = text.find(end, s + start.size());
    if (e == std::string::npos)
      throw std::runtime_error("The export block of " + id + " has a start marker without an end marker");
    return text.substr(0, s) + block + text.substr(e + end.size());
  }
  std::string out = text;
  // The blank line before "---" matters in Markdown: directly under a line of text, the dashes
  // would turn that line into a heading. A text of white space alone gets no separator.
  if (!str::trim(text).empty()) out += "\n\n---\n\n";
  return out + block + "\n";
}

fs::path export_destination(const fs::path& project_folder, const std::string& dest_file, const fs::path& home) {
  std::error_code ec;
  // The root is resolved first, since the destination is made relative to it and must be measured
  // against the real folder.
  fs::path root = fs::weakly_canonical(fs::absolute(project_folder), ec);
  if (ec) throw http::HttpError(400, "Invalid path");
  // "~" is expanded before the absolute test; otherwise "~/x.md" would be joined to the root as a
  // relative path.
  fs::path dest = fs::path(app_paths::expand_user(dest_file, home));
  if (!dest.is_absolute()) dest = root / dest;
  try {
    // An absolute path goes through the same check: with the root /srv/shop,
    // "/srv/shop/docs/kb.md" becomes "docs/kb.md", while "/etc/passwd" becomes "../../etc/passwd"
    // and is refused.
    return user_files::resolve_user_file(root, dest.lexically_relative(root));
  } catch (const user_files::UserFileWriteError&) {
    throw http::HttpError(400, "Invalid path");
  }
}

void upsert_chunk_in_file(const fs::path& project_folder, const fs::path& destination, const std::string& id,
                          const std::string& block) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(project_folder), ec);
  if (ec) throw http::HttpError(400, "Invalid path");
  // The root is resolved again here, so the destination has to be in resolved form as well, as
  // export_destination returns it.
  if (!app_paths::lies_within(destination, root)) throw http::HttpError(400, "Invalid path");
  fs::path relative = destination.lexically_relative(root);
  try {
    // One read-change-write under the file's own lock (user_files::update_user_text).
    user_files::update_user_text(root, relative, [&](const std::optional<std::string>& current) {
      // A file that does not exist yet starts as an empty text. A throw for a missing end marker
      // passes through the writer before anything is written.
      return std::optional<std::string>(upsert_block_in_text(current.value_or(""), id, block));
    });
  } catch (const user_files::UserFileOutsideRoot&) {
    // This handler takes just the refusal for leaving the root. Other write errors pass on as they
    // are, so a failed write is not reported as a bad path.
    throw http::HttpError::invalid("Invalid path");
  }
}

void sync_factory_knowledge_to_vek(Services& s) {
  try {
    Folders f = folders(s.env, s.paths);
    ensure_folders(f);
    json entries = json::array();
    for (const fs::path& p : kb_files_in(f.factory)) {
      try {
        Entry e = read_kb_file(f, p);
        json item = {{"id", e.fields["id"]},
                     {"title", e.fields["title"]},
                     {"category", e.fields["category"]},
                     {"tags", e.fields["tags"]},
                     {"content", e.content},
                     {"created_at", e.fields["created_at"]},
                     {"updated_at", e.fields["updated_at"]},
                     {"version", e.fields["version"]}};
        // A missing status is left out of the item, so the default that meta_public would show is
        // not sent as if the file had stated it.
        if (!e.fields["status"].is_null()) item["status"] = e.fields["status"];
        entries.push_back(std::move(item));
      } catch (const std::exception&) {
        // an unreadable seed file is left out
      }
    }
    // Called with an empty list too, when the factory folder holds no readable file.
    vek::client::sync_factory_entries(s.vek, "/v1/knowledge/factory", entries);
  } catch (const std::exception& e) {
    logger()->info("factory_vek_sync: /v1/knowledge/factory skipped: {}", redact::mask_sensitive_str(e.what()));
  }
}

fs::path shipped_seed_root(const fs::path& backend_root) {
  fs::path beside = backend_root / "seed";
  std::error_code ec;
  // With the error code, a failed test reads as "no" and leads to the source tree. That path is
  // returned unchecked; install_seed skips seed folders that are not there.
  if (fs::is_directory(beside, ec)) return beside;
  return version::repository_root(backend_root) / "server" / "seed";
}

void install_seed(const Environment& env, const Paths& dirs, const fs::path& seed_root, const std::string& version) {
  // The knowledge folder setting moves the first target alone; chunks and commands stay under the
  // data folder.
  const std::pair<const char*, fs::path> targets[] = {{"knowledge", folders(env, dirs).factory},
                                                      {"chunks", dirs.data / "chunks" / "factory"},
                                                      {"commands", dirs.data / "commands" / "factory"}};
  for (const auto& [name, dest] : targets) {
    try {
      fs::path src = seed_root / name;
      std::error_code ec;
      if (!fs::is_directory(src, ec)) continue;
      // The leading dot keeps the marker out of kb_files_in, so it is not taken for an article.
      fs::path marker = dest / ".seed-version";
      std::string have;
      {
        // The inner scope closes the marker before it is written again below. Without a marker,
        // have stays empty and does not match a version such as "1.0.0".
        std::ifstream in(marker);
        if (in) std::getline(in, have);
      }
      if (str::trim(have) == version) continue;
      fs::create_directories(dest);
      for (const fs::path& file : kb_files_in(src)) state_file::write_text(dest / file.filename(), read_text(file));
      // Written last: if a copy throws, the old marker stays and the next call copies the whole
      // set again.
      state_file::write_text(marker, version + "\n");
      logger()->info("Installed the {} seed {} into {}", name, version, dest.string());
    } catch (const std::exception& e) {
      logger()->warn("Could not install the {} seed: {}", name, redact::mask_sensitive_str(e.what()));
    }
  }
}

}  // namespace zom::knowledge
