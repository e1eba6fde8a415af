/*
 * Maps a chunk's id and title to the folders that hold its images, for reading and for upload. The
 * id identifies the chunk and the slug only makes the folder readable, so a changed title still
 * finds older folders by their ending. Lookups list the existing folders and take the first
 * matching file, while an upload settles on one folder and may move the older one into it. Folders
 * are accepted only after a check on the disk that they are real and lie inside their parent.
 */
#include "services/chunks/chunk_images.h"

#include <algorithm>

#include "base/paths.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "services/vek/client.h"

namespace zom::knowledge {

namespace {

// Whether `path` lies inside `root` by whole components, both with links resolved.
bool contained(const fs::path& root, const fs::path& path) {
  // Comparing components rather than text keeps "/a/images2" from counting as inside "/a/images".
  // A path that cannot be resolved is treated as outside.
  std::error_code ec;
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto ri = r.begin(), pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi)
    if (pi == p.end() || *ri != *pi) return false;
  // Something must remain after the root's components, so the root itself is not inside itself.
  return pi != p.end();
}

// An existing folder that is no link and lies inside `root`.
bool real_folder_inside(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow a link in the last component; links further up are caught by
  // `contained`.
  auto st = fs::symlink_status(folder, ec);
  return !ec && fs::is_directory(st) && contained(root, folder);
}

}  // namespace

ChunkFolders chunk_folders(const Paths& dirs, const tenant::Tenant& tenant) {
  ChunkFolders f;
  const fs::path& library = dirs.library;
  f.factory = dirs.data / "chunks" / "factory";
  f.user = library / "chunks";
  if (auto scope = vek::client::scope_of(tenant)) f.user /= *scope;
  f.images = f.user / "images";
  f.legacy_attachments = library / "attachments" / "chunks";
  return f;
}

std::string chunk_slug(const std::string& title) {
  std::string lowered = str::lower(str::trim(title)), out;
  for (char c : lowered) {
    // A run of other characters gives one hyphen: "Hello, World!" becomes "hello-world-", and the
    // strip below removes the end. "!!!" leaves nothing and becomes "chunk".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    else if (out.empty() || out.back() != '-') out += '-';
  }
  auto strip = [](std::string s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  out = strip(out);
  // The cut can fall right after a hyphen, hence the second strip.
  if (out.size() > 80) out = strip(out.substr(0, 80));
  return out.empty() ? "chunk" : out;
}

bool is_folder_safe_chunk_id(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.front() == '.') return false;
  // As unsigned char, UTF-8 bytes from 0x80 up are not negative and so do not pass for control
  // characters.
  for (unsigned char c : id)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::optional<fs::path> preferred_image_folder(const ChunkFolders& f, const std::string& chunk_id,
                                               const std::string& title) {
  if (!is_folder_safe_chunk_id(chunk_id)) return std::nullopt;
  return f.images / (chunk_slug(title) + "--" + chunk_id);
}

std::vector<fs::path> chunk_image_folders(const ChunkFolders& f, const std::string& chunk_id,
                                          const std::string& title) {
  std::vector<fs::path> out;
  auto preferred = preferred_image_folder(f, chunk_id, title);
  if (!preferred) return out;
  if (real_folder_inside(f.images, *preferred)) out.push_back(*preferred);
  std::vector<fs::path> others;
  std::error_code ec;
  std::string tail = "--" + chunk_id;
  // If `images` is missing, `ec` is set and the loop is skipped, but the older attachment folder
  // is still tried.
  for (fs::directory_iterator it(f.images, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (it->path() == *preferred || !str::ends_with(name, tail)) continue;
    if (real_folder_inside(f.images, it->path())) others.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the search order repeatable.
  std::sort(others.begin(), others.end());
  out.insert(out.end(), others.begin(), others.end());
  fs::path legacy = f.legacy_attachments / chunk_id;
  if (real_folder_inside(f.legacy_attachments, legacy)) out.push_back(legacy);
  return out;
}

std::optional<fs::path> find_chunk_image(const ChunkFolders& f, const std::string& chunk_id, const std::string& title,
                                         const std::string& att_id) {
  if (att_id.empty()) return std::nullopt;
  for (const fs::path& folder : chunk_image_folders(f, chunk_id, title)) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (!fs::is_regular_file(it->symlink_status(sec))) continue;
      if (it->path().stem().string() == att_id) files.push_back(it->path());
    }
    // With "img7.jpg" and "img7.png" in one folder, the jpg wins every time. An earlier folder
    // outranks any name in a later one.
    std::sort(files.begin(), files.end());
    if (!files.empty()) return files.front();
  }
  return std::nullopt;
}

fs::path image_folder_for_upload(const ChunkFolders& f, const std::string& chunk_id, const std::string& title) {
  auto preferred = preferred_image_folder(f, chunk_id, title);
  if (!preferred) throw http::HttpError(400, "Invalid path");
  fs::create_directories(f.images);
  std::error_code ec;
  fs::path legacy = f.legacy_attachments / chunk_id;
  // A dangling link counts as present here, so nothing is moved onto it and the last check rejects
  // it.
  bool have_preferred = fs::exists(fs::symlink_status(*preferred, ec));
  if (!have_preferred && real_folder_inside(f.legacy_attachments, legacy)) {
    fs::rename(legacy, *preferred, ec);
    if (ec) {  // another file system: copied, then the older folder removed
      // This overload throws on failure, so the older folder is removed only after a complete
      // copy.
      fs::copy(legacy, *preferred, fs::copy_options::recursive);
      fs::remove_all(legacy);
    }
  }
  // The error is not examined because the next check fails anyway if no real folder is there.
  fs::create_directories(*preferred, ec);
  if (!real_folder_inside(f.images, *preferred)) throw http::HttpError(400, "Invalid path");
  return *preferred;
}

}  // namespace zom::knowledge
