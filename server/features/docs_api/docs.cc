/*
 * Finds the documents of a project's docs folder and turns paths and file names into the forms
 * used to list them. docs_folder settles where the docs lie, and its DocsFolder result is what
 * inside_docs and relative_to_docs use to go from a relative path to a resolved one and back.
 * list_docs works from a plain path and walks the tree recursively, gathering documents and
 * folders into two containers shared by all levels. Nothing here writes to disk.
 */
#include "features/docs_api/docs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "base/strings.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/projects/allowed_roots.h"
#include "services/user_files/user_files.h"

namespace zom::docs_api {

namespace fs = std::filesystem;

namespace {

// Matches whole names, case-sensitively. The dot rule already covers .git and .venv, so the set
// matters for names such as dist and node_modules.
bool ignored_folder(const std::string& name) {
  static const std::set<std::string> kIgnored = {".git", ".venv", "dist", "build", "__pycache__", "node_modules"};
  return kIgnored.count(name) || (!name.empty() && name.front() == '.');
}

// The extension is lowered first, so "README.MD" counts. A file named just ".md" has no extension
// for fs::path and does not.
bool is_document(const std::string& name) {
  std::string ext = str::lower(fs::path(name).extension().string());
  return ext == ".md" || ext == ".mdx" || ext == ".rst" || ext == ".txt";
}

// A byte that is part of a letter: ASCII letters, and every byte of a character outside ASCII.
bool letter_byte(unsigned char c) { return std::isalpha(c) || c >= 0x80; }

struct Entry {
  std::string name;
  bool folder = false;
};

// The entries of one folder in name order; folders as stat() sees them (a link to a folder counts as
// one, and is then not entered).
std::vector<Entry> entries_of(const fs::path& folder) {
  std::vector<Entry> out;
  DIR* d = ::opendir(folder.c_str());
  // A folder that cannot be opened looks the same as an empty one, so the walk carries on with its
  // siblings.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A broken link fails stat() and is kept as a non-folder; walk drops it when its own stat()
    // fails.
    bool is_folder = ::stat((folder / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({name, is_folder});
  }
  ::closedir(d);
  // readdir() promises no order. The comparison is by bytes, so "B.md" comes before "a.md".
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Lists a folder's documents first, then descends into its subfolders. rel is the path below the
// docs folder, empty at the top.
void walk(const fs::path& top, const fs::path& folder, const std::string& rel, json& docs,
          std::set<std::string>& folders) {
  std::vector<Entry> entries = entries_of(folder);
  // Records the folder even when it holds no documents. For rel "a/b" it inserts "a" and "a/b";
  // the set absorbs repeats.
  if (!rel.empty()) {
    std::string prefix;
    for (const auto& part : str::split(rel, '/')) {
      prefix = prefix.empty() ? part : prefix + "/" + part;
      folders.insert(prefix);
    }
  }
  for (const auto& e : entries) {
    if (e.folder || !is_document(e.name)) continue;
    struct stat st {};
    if (::stat((folder / e.name).c_str(), &st) != 0) continue;
    // Seconds with a fraction: 100 s and 500000000 ns give 100.5.
    double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    docs.push_back({{"path", rel.empty() ? e.name : rel + "/" + e.name},
                    {"name", e.name},
                    {"folder", rel},
                    {"size", static_cast<std::uint64_t>(st.st_size)},
                    {"modified", modified}});
  }
  for (const auto& e : entries) {
    if (!e.folder || ignored_folder(e.name)) continue;
    struct stat lst {};
    if (::lstat((folder / e.name).c_str(), &lst) != 0 || !S_ISDIR(lst.st_mode)) continue;  // a link: not followed
    walk(top, folder / e.name, rel.empty() ? e.name : rel + "/" + e.name, docs, folders);
  }
}

}  // namespace

DocsFolder docs_folder(const std::string& project_folder, const std::string& docs_dir, const fs::path& home) {
  DocsFolder f;
  std::error_code ec;
  fs::path project = fs::absolute(app_paths::expand_user(project_folder, home), ec);
  if (ec) throw http::HttpError::invalid("Invalid path");
  f.project = fs::weakly_canonical(project, ec);
  if (ec) throw http::HttpError::invalid("Invalid path");
  f.project_exists = fs::is_directory(f.project, ec);
  fs::path relative = app_paths::expand_user(docs_dir, home);
  // Without a project folder on disk the check is on the text alone: for /srv/shop, "../other"
  // normalises to /srv/other and is refused. An existing project goes through resolve_user_path
  // instead.
  if (!f.project_exists) {
    fs::path docs = (f.project / relative).lexically_normal();
    if (!app_paths::lies_within(docs, f.project)) throw http::HttpError::invalid("Invalid path");
    f.docs = docs;
    return f;
  }
  try {
    f.docs = user_files::resolve_user_path(f.project, relative);
  } catch (const user_files::UserFileWriteError&) {
    throw http::HttpError::invalid("Invalid path");
  }
  return f;
}

// A missing docs folder and a refused path both give nullopt, so the caller cannot tell them
// apart.
std::optional<fs::path> inside_docs(const DocsFolder& f, const std::string& relative) {
  std::error_code ec;
  if (!fs::is_directory(f.docs, ec)) return std::nullopt;
  try {
    return user_files::resolve_user_path(f.docs, relative);
  } catch (const user_files::UserFileWriteError&) {
    return std::nullopt;
  }
}

std::string relative_to_docs(const DocsFolder& f, const fs::path& resolved) {
  std::error_code ec;
  // The docs path is canonicalised to match the resolved argument; if a link remained in it, the
  // relative result would climb out through "..".
  fs::path docs = fs::weakly_canonical(f.docs, ec);
  fs::path rel = resolved.lexically_relative(ec ? f.docs : docs);
  return rel == "." ? "" : rel.generic_string();
}

// Drops the listed characters rather than replacing them, and trims last, so "? notes" becomes
// "notes". Slashes are kept, and the result can be empty.
std::string clean_name(const std::string& name) {
  std::string out;
  for (char c : name)
    if (std::string_view("<>:\"|?*").find(c) == std::string_view::npos) out += c;
  return str::trim(out);
}

// Any non-letter starts a new word: "api-guide_v2.md" gives "Api Guide V2", and "2nd" gives "2Nd".
// Bytes outside ASCII stay unchanged but count as letters, so the letter after one is lowered.
std::string title_of(const std::string& file_name) {
  std::string stem = fs::path(file_name).stem().string();
  std::string out;
  bool start = true;
  for (char c : stem) {
    char ch = (c == '-' || c == '_') ? ' ' : c;
    auto u = static_cast<unsigned char>(ch);
    bool letter = letter_byte(u);
    if (letter && u < 0x80) ch = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    out += ch;
    start = !letter;
  }
  return out;
}

json list_docs(const fs::path& docs) {
  json found = json::array();
  std::set<std::string> folders;
  walk(docs, docs, "", found, folders);
  json folder_list = json::array();
  // The set hands the folders over sorted and without duplicates.
  for (const auto& f : folders) folder_list.push_back(f);
  return json{{"docs", found}, {"folders", folder_list}};
}

}  // namespace zom::docs_api
