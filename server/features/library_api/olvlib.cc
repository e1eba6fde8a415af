/*
 * Packs the Library's category folders into a zip with a manifest of digests, and takes such a zip
 * back in. Export collects and sorts the files, hashes each one while it is being stored, and adds
 * the manifest once all digests are known. Import takes two calls that share one StagedArchive:
 * inspect_archive unpacks into it, checks the manifest against the unpacked bytes and gives each
 * file a state; import_inspected then copies from the same folder according to those states. The
 * staged object must therefore outlive both calls. An archive at fault ends in ArchiveProblem, a
 * failing disk operation in a plain std::runtime_error.
 */
#include "features/library_api/olvlib.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "base/digests.h"
#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/strings.h"
#include "features/library_api/library.h"
#include "services/archive/safe_extract.h"
#include "services/archive/zip_writer.h"
#include "services/user_files/user_files.h"

namespace zom::library_api {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("zom.library"); }

constexpr const char* kManifestName = "manifest.json";
// A manifest names at most kMaxFileRecords files, each by a path, a size and a digest: a longer text,
// or one holding more values, is refused before it is read (a few kilobytes of archive can inflate
// to a manifest of tens of megabytes, and a parsed value costs many times its text).
constexpr size_t kMaxManifestBytes = 8u << 20;
// 5000 * 8 + 256 = 40,256 values. A record as export writes it is one object with three members,
// so eight per record leaves room to spare, and the 256 cover the manifest's other fields.
constexpr size_t kMaxManifestValues = kMaxFileRecords * 8 + 256;

// A file to export: its components below the Library root and where it is.
struct Exported {
  // The category is the first component, so parts.front() names it. Sorting compares these
  // components, not the joined path.
  std::vector<std::string> parts;
  fs::path path;
};

// Every regular file below `folder` (at any depth, links neither followed nor taken), as components
// after `prefix`.
void collect(const fs::path& folder, const std::vector<std::string>& prefix, std::vector<Exported>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) throw std::runtime_error("Cannot read " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw std::runtime_error("Cannot read " + folder.string() + ": " + ec.message());
    // symlink_status describes the entry itself, so a link is neither a directory nor a regular
    // file here and falls through both branches below.
    fs::file_status st = it->symlink_status(ec);
    if (ec) continue;
    std::vector<std::string> parts = prefix;
    // With prefix {"notes", "b"} and an entry z.md this gives {"notes", "b", "z.md"}; a folder
    // passes its own list down as the prefix of the next level.
    parts.push_back(it->path().filename().string());
    if (fs::is_directory(st)) {
      collect(it->path(), parts, out);
    } else if (fs::is_regular_file(st)) {
      out.push_back({std::move(parts), it->path()});
    }
  }
}

std::string joined(const std::vector<std::string>& parts) { return str::join(parts, "/"); }

// The time is taken in UTC, so the fixed "+00:00" suffix holds on a machine in any time zone.
std::string created_at() { return local_time::iso(local_time::now_utc()) + "+00:00"; }

// Answers with status 400, the default of ArchiveProblem. Being [[noreturn]], it can end a branch
// of a function that returns a value, as in target_of.
[[noreturn]] void refuse(const std::string& message) { throw ArchiveProblem(message); }

// Refused for holding more than an import takes (413): the message names the cap and the way out.
[[noreturn]] void refuse_items(const std::string& holds) {
  // `holds` is the verb phrase of the sentence: "lists 5001 files" gives "Library archive lists
  // 5001 files; an import takes at most 5000 files: ...".
  throw ArchiveProblem("Library archive " + holds + "; an import takes at most " + std::to_string(kMaxFileRecords) +
                           " files: split the Library into smaller archives",
                       413);
}

// Python's is_zipfile: an end-of-central-directory record near the end of the file.
bool looks_like_zip(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // The end record is 22 bytes long without its comment, so a shorter file cannot hold one.
  if (size < 22) return false;
  // The comment after the record has a 16-bit length, at most 65,535 bytes, so the record starts
  // within the last 65,557 bytes. A file of 100,000 bytes is read from offset 34,443; a smaller
  // one than the window is read whole.
  std::streamoff tail = std::min<std::streamoff>(size, 22 + 65535);
  in.seekg(size - tail);
  std::string bytes(static_cast<size_t>(tail), '\0');
  in.read(bytes.data(), tail);
  return in.gcount() == tail && bytes.rfind(std::string("PK\x05\x06", 4)) != std::string::npos;
}

// The record's path split into components: "" and "." parts dropped; nullopt when it is unsafe
// (absolute, a ".." component, a backslash).
std::optional<std::vector<std::string>> safe_parts(const std::string& path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  if (path.find('\\') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (auto& part : str::split(path, '/')) {
    if (part == "..") return std::nullopt;
    // "notes//a.md" and "notes/./a.md" both become {"notes", "a.md"}, which lets inspect_archive
    // recognise one file under two spellings. An empty path gives an empty list, not nullopt, and
    // the caller has to handle that.
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

// Where `parts` lands in the Library, links followed; refused as unsafe when it leaves the root.
// With no Library yet, nothing can lead out of it.
fs::path target_of(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path relative;
  for (const auto& p : parts) relative /= p;
  std::error_code ec;
  if (!fs::exists(root, ec)) return root / relative;
  try {
    return user_files::resolve_user_file(root, relative);
  } catch (const user_files::UserFileWriteError&) {
    refuse("Archive contains an unsafe path");
  }
}

// Takes 1 and also 1.0, since a JSON writer may give either; the string "1" and true are refused.
bool is_schema_one(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == kArchiveSchemaVersion;
  if (v.is_number_float()) return v.get<double>() == kArchiveSchemaVersion;
  return false;
}

json read_manifest(const fs::path& file) {
  struct stat st {};
  // lstat does not follow links, so a link or a folder of this name counts as a missing manifest.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) refuse("Archive is missing manifest.json");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes) refuse("Archive manifest exceeds the 8 MB limit");
  std::ifstream in(file, std::ios::binary);
  const json_reader::Options budget{.max_bytes = kMaxManifestBytes, .max_values = kMaxManifestValues};
  std::string text = json_reader::read_stream(in, budget);
  if (!in.good() && !in.eof()) throw std::runtime_error("Cannot read the staged manifest");
  // Checks the length of what was really read; the test above only knew the size the file system
  // reported.
  if (text.size() > kMaxManifestBytes) refuse("Archive manifest exceeds the 8 MB limit");
  if (!auth::is_valid_utf8(text)) refuse("Archive manifest is invalid");
  auto parsed = json_reader::read<json>(text, budget);
  // Asked before the general test below, so that too many values answer 413 with their own message
  // instead of the 400 for a manifest that does not parse.
  if (parsed.fault == json_reader::Fault::TooManyValues)
    throw ArchiveProblem("Archive manifest holds more values than 5000 file records need", 413);
  if (!parsed.ok() || !parsed.value.is_object()) refuse("Archive manifest is invalid");
  return std::move(parsed.value);
}

std::string state_of(const fs::path& target, const std::string& sha256) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    // ENOTDIR means that a parent component is a file, not a folder: nothing exists under this
    // path either, so it counts as new.
    if (errno == ENOENT || errno == ENOTDIR) return "new";
    throw std::runtime_error("Cannot read " + target.string() + ": " + std::strerror(errno));
  }
  // Anything but a regular file, such as a folder of that name, is a conflict and is never hashed.
  if (!S_ISREG(st.st_mode)) return "conflict";
  return storage::sha256_hex_of_file(target) == sha256 ? "identical" : "conflict";
}

// Copies `from` to a new file `to` (which must not exist) with `mode` and the source's times.
void copy_with_times(const fs::path& from, const fs::path& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("Cannot read " + from.string() + ": " + std::strerror(errno));
  // Closes its descriptor on every way out, exceptions included; an fd of -1 means that someone
  // else has closed it.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } in_closer{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) throw std::runtime_error("Cannot read " + from.string() + ": " + std::strerror(errno));
  // O_EXCL makes an existing `to` an error, so the caller must remove leftovers first. The file
  // stays private (0600) until its content is complete and fchmod below sets the final mode.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("Cannot write " + to.string() + ": " + std::strerror(errno));
  Closer out_closer{out};
  auto fail = [&](const char* what) {
    // Saved first, because unlink may overwrite errno and the message would then name the wrong
    // cause.
    int err = errno;
    ::unlink(to.c_str());
    throw std::runtime_error(std::string(what) + " " + to.string() + ": " + std::strerror(err));
  };
  std::string buf(256 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Cannot read for");
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    // write may take fewer bytes than it was given, so the rest of the block is offered again
    // until nothing is left.
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail("Cannot write");
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Done after the last write, which would otherwise move the modification time again. fchmod
  // ignores the umask. The mask drops set-id bits and write permission for group and others: 04755
  // becomes 0755 and 0664 becomes 0644.
  if (::fchmod(out, mode & 0755) != 0 || ::futimens(out, times) != 0) fail("Cannot write");
  // Disarmed before the explicit close, so the descriptor is not closed twice. The explicit call
  // is there because close can report a write error that the destructor would swallow.
  out_closer.fd = -1;
  if (::close(out) != 0) fail("Cannot write");
}

}  // namespace

// Collecting ends before the zip writer is created, so a folder that cannot be read throws before
// the writer is given `out`.
json write_library_archive(const fs::path& root, const fs::path& out) {
  std::vector<Exported> files;
  std::error_code ec;
  for (const auto& category : categories()) {
    fs::path folder = root / category;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;  // a link is not followed
    std::vector<Exported> found;
    collect(folder, {category}, found);
    // By components "notes/b/z.md" comes before "notes/b-c.md", because "b" is less than "b-c.md".
    // Comparing the joined strings would turn them round, since '-' sorts before '/'.
    std::sort(found.begin(), found.end(), [](const Exported& a, const Exported& b) { return a.parts < b.parts; });
    for (auto& f : found) {
      std::string name = joined(f.parts);
      // The JSON library throws when it dumps a string that is not UTF-8, so one such name would
      // fail the whole export; the file is left out with a warning instead.
      if (!auth::is_valid_utf8(name)) {
        logger()->warn("Library export leaves out {}: its name is not UTF-8", f.path.string());
        continue;
      }
      files.push_back(std::move(f));
    }
  }

  archive::ZipWriter zip(out);
  json records = json::array();
  json seen_categories = json::array();
  for (const auto& f : files) {
    storage::StreamDigest digest(storage::StreamDigest::Kind::kSha256);
    std::string name = joined(f.parts);
    // The digest is fed from the pieces the zip writer reads, so the stored bytes, the size and
    // the digest come from one pass over the file.
    std::uint64_t size = zip.add_file(name, f.path, [&](std::string_view piece) { digest.update(piece); });
    records.push_back({{"path", name}, {"size", size}, {"sha256", digest.hex()}});
    if (std::find(seen_categories.begin(), seen_categories.end(), f.parts.front()) == seen_categories.end())
      seen_categories.push_back(f.parts.front());
  }
  // Alphabetical, whatever order categories() has. Only categories that gave at least one file are
  // listed.
  std::sort(seen_categories.begin(), seen_categories.end());
  json manifest = {{"format", "olvlib"},
                   {"schemaVersion", kArchiveSchemaVersion},
                   {"createdAt", created_at()},
                   {"source", "olvanor-user-library"},
                   {"files", records},
                   {"categories", seen_categories},
                   {"excludes", json::array({"factory-library", "credentials", "runtime", "logs", "caches", "histories",
                                             "indexes"})}};
  zip.add(kManifestName, manifest.dump(2, ' ', true) + "\n");
  zip.finish();
  return manifest;
}

StagedArchive::StagedArchive(const fs::path& library_root) {
  // The Library itself may not exist yet; its parent is created so that the staging folder has a
  // place.
  fs::path parent = library_root.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  std::string pattern = (parent / "olvlib-import-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer and creates the folder, so `pattern` holds
  // the real name afterwards.
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("Cannot create a staging folder in " + parent.string() + ": " + std::strerror(errno));
  folder_ = pattern;
}

StagedArchive::~StagedArchive() {
  // The error_code form is used because a destructor must not throw, least of all while a refusal
  // is already unwinding the stack.
  std::error_code ec;
  fs::remove_all(folder_, ec);
  if (ec) logger()->warn("Could not remove the staging folder {}: {}", folder_.string(), ec.message());
}

json Inspection::files_json() const {
  json out = json::array();
  for (const auto& f : files) out.push_back({{"path", f.path}, {"sha256", f.sha256}, {"state", f.state}});
  return out;
}

Inspection inspect_archive(const fs::path& upload, const fs::path& root, const StagedArchive& staged) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(upload, ec);
  if (ec) throw std::runtime_error("Cannot read the upload: " + ec.message());
  // An upload of exactly 104,857,600 bytes still passes. The size is checked before the file is
  // opened.
  if (size > kMaxArchiveBytes) refuse("Library archive exceeds the 100 MB limit");
  if (!looks_like_zip(upload)) refuse("File is not a valid .olvlib archive");
  archive::ExtractLimits limits;
  limits.max_bytes = kMaxUnpackedBytes;
  limits.max_bytes_reason = "the Library archive's unpacked limit";
  // import_inspected takes the permission bits from the staged members, so unpacking has to
  // preserve them.
  limits.keep_modes = true;
  // Every file, a folder entry for each at most, and the manifest: the staging (and the checks that
  // follow) stay linear in a bounded number of items.
  limits.max_members = 2 * kMaxFileRecords + 1;
  try {
    archive::safe_extract(upload, archive::ArchiveFormat::kZip, staged.members(), limits);
  } catch (const archive::ArchiveTooLarge&) {
    refuse("Library archive exceeds the 1 GB unpacked limit");
  } catch (const archive::ArchiveTooManyMembers&) {
    refuse_items("holds more than " + std::to_string(limits.max_members) + " entries");
  } catch (const archive::ArchiveRefused& e) {
    // The details go to the log; the answer gives only the general message when a particular
    // member was the cause.
    logger()->warn("Library archive refused: {}", e.what());
    refuse(e.member().empty() ? e.what() : "Archive contains an unsafe path");
  } catch (const archive::ArchiveUnreadable&) {
    refuse("File is not a valid .olvlib archive");
  }

  Inspection result;
  result.manifest = read_manifest(staged.members() / kManifestName);
  const json& m = result.manifest;
  if (!m.contains("format") || m["format"] != "olvlib" || !m.contains("schemaVersion") ||
      !is_schema_one(m["schemaVersion"]))
    refuse("Unsupported .olvlib manifest version");
  if (!m.contains("files") || !m["files"].is_array()) refuse("Archive manifest has an invalid file list");
  if (m["files"].size() > kMaxFileRecords) refuse_items("lists " + std::to_string(m["files"].size()) + " files");

  // Keyed by components, so "notes/a.md" and "notes/./a.md" count as the same name given twice.
  std::set<std::vector<std::string>> seen;
  // The manifest leads: an unpacked member that no record names is neither hashed nor imported.
  for (const json& record : m["files"]) {
    if (!record.is_object() || !record.contains("path") || !record["path"].is_string())
      refuse("Archive manifest contains an invalid file record");
    std::string path = record["path"].get<std::string>();
    auto parts = safe_parts(path);
    if (!parts) refuse("Archive contains an unsafe path");
    // Catches the empty list that safe_parts gives for "" or "."; front() must not be called on
    // it.
    if (parts->empty() || !is_category(parts->front())) refuse("Archive contains an unsupported Library category");
    if (!seen.insert(*parts).second) refuse("Archive contains an unsafe path");  // a name given twice
    fs::path member = staged.members();
    for (const auto& p : *parts) member /= p;
    struct stat st {};
    // A record that names only a folder, such as "notes", fails here, because the member is not a
    // regular file.
    if (::lstat(member.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) refuse("Archive is missing " + path);
    std::string sha = storage::sha256_hex_of_file(member);
    const json* want = record.contains("sha256") ? &record["sha256"] : nullptr;
    if (!want || !want->is_string() || want->get<std::string>() != sha) refuse("Checksum mismatch for " + path);
    std::string state = state_of(target_of(root, *parts), sha);
    if (state == "conflict") result.conflicts.push_back(path);
    const std::string& category = parts->front();
    result.categories[category] = result.categories.value(category, 0) + 1;
    result.files.push_back({path, *parts, sha, state});
  }
  return result;
}

ImportOutcome import_inspected(const Inspection& inspection, const StagedArchive& staged, const fs::path& root,
                               bool overwrite) {
  ensure_library(root);
  ImportOutcome outcome;
  for (const auto& f : inspection.files) {
    // An identical file is left alone even with `overwrite`, so its times and mode stay as they
    // are.
    if (f.state == "identical" || (f.state == "conflict" && !overwrite)) continue;
    fs::path target = target_of(root, f.parts);  // resolved again: the Library may have changed
    fs::path folder = target.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("Cannot create " + folder.string() + ": " + ec.message());
    // Creating the folders may have changed what the path resolves to; a different answer now
    // means that the target is no longer the place that was checked, and nothing is copied.
    if (target_of(root, f.parts) != target) refuse("Archive contains an unsafe path");
    fs::path member = staged.members();
    for (const auto& p : f.parts) member /= p;
    struct stat st {};
    if (::lstat(member.c_str(), &st) != 0) throw std::runtime_error("Cannot read the staged " + f.path);
    // In the target's own folder, so the rename stays within one file system and replaces the
    // target in one step: notes/a.md is written first as notes/.a.md.olvlib-tmp.
    fs::path tmp = folder / ("." + target.filename().string() + ".olvlib-tmp");
    ::unlink(tmp.c_str());  // left over from an import that stopped
    copy_with_times(member, tmp, st.st_mode);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw std::runtime_error("Cannot replace " + target.string() + ": " + std::strerror(err));
    }
    ++outcome.imported;
  }
  // Counts the identical files and the conflicts left alone, so both numbers add up to the files
  // inspected.
  outcome.skipped = inspection.files.size() - outcome.imported;
  return outcome;
}

}  // namespace zom::library_api
