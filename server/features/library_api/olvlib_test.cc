// The Library archive in process: what export writes (order, links, manifest text, digests,
// compression), the inspection's checks and messages in order, hostile archives refused whole with
// nothing written, and import's conflict rule, modes and times.
#include "features/library_api/olvlib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/encoding.h"
#include "features/library_api/library.h"
#include "services/archive/archive_test_util.h"
#include "support/testing.h"

namespace zom::library_api {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace at = zom::archive::testing;

// Gives each test a Library root of its own in a temporary folder, and wrappers that create the
// staging folder, call inspection and import in the right order and drop the staging folder before
// they return. Tests can therefore look for leftovers straight after a call.
class OlvlibTest : public ::testing::Test {
 protected:
  // Only the bare root is created; a test that needs the category folders calls ensure_library
  // itself.
  void SetUp() override { fs::create_directories(root_); }

  // Inspects and, with `import`, imports `archive`; the refusal's message, or "" when it passed.
  std::string refusal_of(const fs::path& archive, bool import = false, bool overwrite = false) {
    // The staging folder lives inside the try block, so it is gone before the catch body runs. Any
    // other exception than ArchiveProblem passes through and fails the test.
    try {
      StagedArchive staged(root_);
      Inspection found = inspect_archive(archive, root_, staged);
      if (import) import_inspected(found, staged, root_, overwrite);
      return "";
    } catch (const ArchiveProblem& e) {
      // Written on a refusal only: after an archive that passes, the old value stays, so a test
      // that compares it resets it first.
      last_status_ = e.status();
      return e.what();
    }
  }
  int last_status_ = 0;  // of the last refusal
  // The result holds strings and JSON, no handle on the staging folder, so it stays usable after
  // `staged` has been destroyed here.
  Inspection inspected(const fs::path& archive) {
    StagedArchive staged(root_);
    return inspect_archive(archive, root_, staged);
  }
  // Refusals are not caught: a test that calls this expects the archive to pass.
  ImportOutcome imported(const fs::path& archive, bool overwrite = false) {
    StagedArchive staged(root_);
    Inspection found = inspect_archive(archive, root_, staged);
    return import_inspected(found, staged, root_, overwrite);
  }
  // Folders beside the Library that a staging folder would leave behind.
  std::vector<std::string> staging_left() const {
    // Looks in the root's parent, where StagedArchive creates its folders; rfind with position 0
    // tests for the prefix.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_.parent_path()))
      if (e.path().filename().string().rfind("olvlib-import-", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  // Folders are left out, so a Library with nothing but its category folders counts as empty.
  // Sorting makes the result independent of the order in which the disk lists entries.
  std::vector<std::string> library_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (!e.is_directory()) out.push_back(e.path().lexically_relative(root_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order of these three matters: members are initialised as declared, and each path is built
  // from the one before. canonical resolves links in the temporary path, so that paths compared
  // later have one spelling. The root lies two levels down, which keeps staging folders apart from
  // the archives that tests write into base_.
  TempDir tmp_;
  fs::path base_ = fs::canonical(tmp_.path());
  fs::path root_ = base_ / "Olvanor" / "Library";
};

// A Library archive built by Python: the files (path -> bytes) and a manifest naming them with their
// digests, which `edit` may change before it is written.
void library_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& files,
                 const std::function<void(json&)>& edit = {}, std::vector<nlohmann::json> extra = {}) {
  // `edit` changes the manifest only, after the digests are made, so the members stay intact and a
  // refusal comes from the edited field. Members in `extra` go into the zip without a record in
  // the manifest.
  json records = json::array();
  std::vector<nlohmann::json> members;
  for (const auto& [path, data] : files) {
    records.push_back({{"path", path}, {"size", data.size()}, {"sha256", auth::sha256_hex(data)}});
    members.push_back(at::file(path, data));
  }
  json manifest = {{"format", "olvlib"},
                   {"schemaVersion", 1},
                   {"createdAt", "2026-01-01T00:00:00.000000+00:00"},
                   {"source", "olvanor-user-library"},
                   {"files", records},
                   {"categories", json::array()},
                   {"excludes", json::array()}};
  // Tested first because calling an empty std::function throws.
  if (edit) edit(manifest);
  for (auto& m : extra) members.push_back(std::move(m));
  members.push_back(at::file("manifest.json", manifest.dump(2)));
  at::make_archive(out, members);
}

// Runs `script` with the archive's path as sys.argv[1] and returns what it printed. A failing
// script is recorded as a test failure, but the output is still returned.
std::string python(const std::string& script, const fs::path& archive) {
  TempDir work;
  write_file(work / "s.py", script);
  // The paths are not quoted for the shell, so they must not contain blanks.
  auto r = testing_support::run_shell("/usr/bin/python3 " + (work / "s.py").string() + " " + archive.string());
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST_F(OlvlibTest, ExportTakesRegularFilesOfTheCategoriesInOrderAndWritesTheManifestLast) {
  ensure_library(root_);
  // The bytes C3 A9 are é in UTF-8. Their values lie above all ASCII letters, so this file sorts
  // last among the notes although it is written first.
  write_file(root_ / "notes/\xC3\xA9.md", "accent");
  write_file(root_ / "notes/b/z.md", "deep");
  write_file(root_ / "notes/a.md", "first");
  write_file(root_ / "knowledge/k.md", std::string(300 * 1024, 'k'));
  // This file and the next lie outside the category folders and must be missing from the listing
  // below.
  write_file(root_ / "root-file.md", "not in a category");
  write_file(root_ / "tools/x.md", "not a category");
  write_file(base_ / "outside/secret.md", "outside");
  // Links at three levels: to a file inside a category, to a folder inside a category, and, below,
  // in place of a category folder itself. None may appear in the archive.
  fs::create_symlink(root_ / "notes/a.md", root_ / "notes/link.md");
  fs::create_symlink(base_ / "outside", root_ / "chunks/linked-folder");
  // The folder is still empty, so a plain remove is enough to make room for the link.
  fs::remove(root_ / "commands");
  fs::create_symlink(base_ / "outside", root_ / "commands");

  fs::path out = base_ / "export.olvlib";
  json manifest = write_library_archive(root_, out);
  EXPECT_EQ(file_mode(out), 0600);

  // Python's zipfile reads the archive back, so the format is checked by a reader that shares no
  // code with the writer.
  std::string listing = python(R"PY(
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(ascii(i.filename), i.compress_type, hashlib.sha256(z.read(i)).hexdigest()[:12])
)PY",
                               out);
  // The script prints only the first 12 hex digits of each digest, so the expected value is cut
  // the same way.
  auto digest = [](const std::string& s) { return auth::sha256_hex(s).substr(0, 12); };
  std::string k(300 * 1024, 'k');
  // Each line is name, compression method and digest; 8 is deflate. The whole text is compared, so
  // an extra entry, a missing one or another order fails as well.
  EXPECT_EQ(listing, "'knowledge/k.md' 8 " + digest(k) + "\n'notes/a.md' 8 " + digest("first") + "\n'notes/b/z.md' 8 " +
                         digest("deep") + "\n'notes/\\xe9.md' 8 " + digest("accent") + "\n'manifest.json' 8 " +
                         digest(python(R"PY(
import sys, zipfile
sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read("manifest.json").decode())
)PY",
                                       out)) +
                         "\n");
  // The 300 KiB of one repeated letter would alone exceed this if it were stored uncompressed.
  EXPECT_LT(fs::file_size(out), 10u * 1024) << "entries are deflated";

  std::string text = python(R"PY(
import sys, zipfile
sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read("manifest.json").decode())
)PY",
                            out);
  // The name is expected as an ASCII escape, not as the two raw bytes.
  EXPECT_NE(text.find("\"path\": \"notes/\\u00e9.md\""), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  // The first 23 characters end just after the comma of the first member, which pins both the
  // indent of two and "format" as the first key.
  EXPECT_EQ(text.substr(0, 23), "{\n  \"format\": \"olvlib\",");
  EXPECT_TRUE(std::regex_search(text, std::regex(R"("createdAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00")")))
      << text;
  // The manifest is an ordered_json, so iteration gives the keys in the order they were written,
  // and that order is part of what is checked.
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "schemaVersion", "createdAt", "source", "files", "categories",
                                            "excludes"}));
  // chunks held only a link and commands was one, so neither is listed.
  EXPECT_EQ(manifest["categories"], json::array({"knowledge", "notes"}));
  // Record 0 is knowledge/k.md; this is the second file in the archive's order.
  EXPECT_EQ(manifest["files"][1], json({{"path", "notes/a.md"}, {"size", 5}, {"sha256", auth::sha256_hex("first")}}));
}

TEST_F(OlvlibTest, AnEmptyLibraryRoundTripsAndAnExportReimportsAsIdentical) {
  ensure_library(root_);
  fs::path empty = base_ / "empty.olvlib";
  json manifest = write_library_archive(root_, empty);
  EXPECT_EQ(manifest["files"], json::array());
  EXPECT_EQ(manifest["categories"], json::array());
  // An archive without files is valid: it imports with both counts at zero and is not refused.
  ImportOutcome none = imported(empty);
  EXPECT_EQ(none.imported, 0u);
  EXPECT_EQ(none.skipped, 0u);

  write_file(root_ / "notes/a.md", "one");
  write_file(root_ / "knowledge/b.md", "two");
  fs::path full = base_ / "full.olvlib";
  write_library_archive(root_, full);
  ImportOutcome again = imported(full);
  EXPECT_EQ(again.imported, 0u);
  // Both files still match their digests, so nothing is copied and both count as skipped.
  EXPECT_EQ(again.skipped, 2u);

  // A file changed since: a conflict, written only with overwrite.
  write_file(root_ / "notes/a.md", "changed");
  Inspection found = inspected(full);
  // Inspection alone reports the conflict; the file keeps its changed text until the import below.
  EXPECT_EQ(found.conflicts, json::array({"notes/a.md"}));
  EXPECT_EQ(found.categories, json({{"knowledge", 1}, {"notes", 1}}));
  // The first record is knowledge/b.md, which was not touched.
  EXPECT_EQ(found.files_json()[0]["state"], "identical");
  ImportOutcome replaced = imported(full, true);
  // `overwrite` reaches only the conflict; the identical file is still skipped, hence one of each.
  EXPECT_EQ(replaced.imported, 1u);
  EXPECT_EQ(replaced.skipped, 1u);
  EXPECT_EQ(read_file(root_ / "notes/a.md"), "one");
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(OlvlibTest, ImportedFilesKeepTheirTimesAndAtMost0755) {
  // This hand-made manifest has no createdAt, source, categories or excludes, and its records no
  // size: inspection gets by with format, schemaVersion and files, each with path and sha256.
  at::make_archive(
      base_ / "modes.zip",
      {{{"name", "notes/run.sh"}, {"kind", "file"}, {"data", "#!/bin/sh\n"}, {"mode", 04755}, {"mtime", 1700000000}},
       {{"name", "notes/plain.md"}, {"kind", "file"}, {"data", "p"}, {"mode", 0664}},
       at::file("manifest.json", json({{"format", "olvlib"},
                                       {"schemaVersion", 1},
                                       {"files",
                                        {{{"path", "notes/run.sh"}, {"sha256", auth::sha256_hex("#!/bin/sh\n")}},
                                         {{"path", "notes/plain.md"}, {"sha256", auth::sha256_hex("p")}}}}})
                                     .dump())});
  // With this umask, a mode subject to it would end as 0700 and 0600. The expected 0755 and 0644
  // hold only because the copy sets the mode with fchmod. The old mask is put back right after the
  // import, since it applies to the whole process.
  mode_t old_mask = ::umask(077);
  ImportOutcome done = imported(base_ / "modes.zip");
  ::umask(old_mask);
  EXPECT_EQ(done.imported, 2u);
  // The set-user-id bit of 04755 is masked away; in the next check 0664 loses its group write bit.
  EXPECT_EQ(file_mode(root_ / "notes/run.sh"), 0755);
  EXPECT_EQ(file_mode(root_ / "notes/plain.md"), 0644);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "notes/run.sh").c_str(), &st), 0);
  EXPECT_NEAR(static_cast<double>(st.st_mtime), 1700000000.0, 2.0);  // zip times have two-second steps
  // The temporary name must be gone: the rename turned it into the target.
  EXPECT_FALSE(fs::exists(root_ / "notes/.run.sh.olvlib-tmp"));
}

// The checks in their order: each case fails exactly one of them.
TEST_F(OlvlibTest, InspectionRefusesWithThePartsMessages) {
  // One valid file; most cases start from it and spoil a single thing.
  const std::vector<std::pair<std::string, std::string>> one = {{"notes/a.md", "alpha"}};
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  std::vector<Case> cases = {
      {"not a zip", [](const fs::path& p) { write_file(p, "plain text, no archive"); },
       "File is not a valid .olvlib archive"},
      {"no manifest", [](const fs::path& p) { at::make_archive(p, {at::file("notes/a.md", "alpha")}); },
       "Archive is missing manifest.json"},
      {"manifest not JSON", [](const fs::path& p) { at::make_archive(p, {at::file("manifest.json", "{not json")}); },
       "Archive manifest is invalid"},
      {"manifest a list", [](const fs::path& p) { at::make_archive(p, {at::file("manifest.json", "[]")}); },
       "Archive manifest is invalid"},
      {"format x", [&](const fs::path& p) { library_zip(p, one, [](json& m) { m["format"] = "x"; }); },
       "Unsupported .olvlib manifest version"},
      {"schema 2", [&](const fs::path& p) { library_zip(p, one, [](json& m) { m["schemaVersion"] = 2; }); },
       "Unsupported .olvlib manifest version"},
      {"files not a list", [&](const fs::path& p) { library_zip(p, one, [](json& m) { m["files"] = "x"; }); },
       "Archive manifest has an invalid file list"},
      {"5,001 records",
       [&](const fs::path& p) {
         // These records carry no digest and name no member of the zip. The answer is still the
         // one about the count, which shows that the cap is checked before any record.
         library_zip(p, one, [](json& m) {
           m["files"] = json::array();
           for (int i = 0; i < 5001; ++i) m["files"].push_back({{"path", "notes/" + std::to_string(i)}});
         });
       },
       "Library archive lists 5001 files; an import takes at most 5000 files: split the Library into smaller "
       "archives"},
      // A few kilobytes of archive that inflate to a manifest past its cap, and one within the cap whose
      // values would cost far more memory than its text: both refused before they are parsed.
      {"manifest of 9 MB",
       [](const fs::path& p) {
         // The padding is blanks inside an otherwise valid JSON object, so the size is the only
         // thing wrong: 9,437,184 blanks against a limit of 8,388,608 bytes.
         at::make_archive(p, {at::file("manifest.json", "{\"format\":\"olvlib\"" + std::string(9u << 20, ' ') + "}")});
       },
       "Archive manifest exceeds the 8 MB limit"},
      {"manifest of 600,000 values",
       [&](const fs::path& p) {
         library_zip(p, one, [](json& m) {
           // Far above the 40,256 values allowed, yet at about 7 bytes an element when written
           // with indents the text comes to some 4.2 MB, within the 8 MB limit. The array is
           // filled directly, without 600,000 calls of push_back.
           m["padding"] = json::array();
           m["padding"].get_ref<json::array_t&>().assign(600000, 1);
         });
       },
       "Archive manifest holds more values than 5000 file records need"},
      {"record not an object",
       [&](const fs::path& p) { library_zip(p, one, [](json& m) { m["files"].push_back(7); }); },
       "Archive manifest contains an invalid file record"},
      {"notes/../x",
       [&](const fs::path& p) { library_zip(p, one, [](json& m) { m["files"][0]["path"] = "notes/../x"; }); },
       "Archive contains an unsafe path"},
      {"absolute",
       [&](const fs::path& p) { library_zip(p, one, [](json& m) { m["files"][0]["path"] = "/notes/a.md"; }); },
       "Archive contains an unsafe path"},
      {"backslash",
       [&](const fs::path& p) { library_zip(p, one, [](json& m) { m["files"][0]["path"] = "notes\\a.md"; }); },
       "Archive contains an unsafe path"},
      {"a path twice",
       [&](const fs::path& p) { library_zip(p, one, [](json& m) { m["files"].push_back(m["files"][0]); }); },
       "Archive contains an unsafe path"},
      {"tools/x.md",
       [&](const fs::path& p) {
         // The member exists and its digest is right, so only the category can be the reason.
         library_zip(p, {{"tools/x.md", "x"}});
       },
       "Archive contains an unsupported Library category"},
      {"empty path", [&](const fs::path& p) { library_zip(p, one, [](json& m) { m["files"][0]["path"] = ""; }); },
       "Archive contains an unsupported Library category"},
      {"entry missing",
       [&](const fs::path& p) { library_zip(p, one, [](json& m) { m["files"][0]["path"] = "notes/b.md"; }); },
       "Archive is missing notes/b.md"},
      {"changed entry",
       [&](const fs::path& p) {
         // A well-formed digest of different content, so the comparison fails and not the format
         // of the field.
         library_zip(p, one, [](json& m) { m["files"][0]["sha256"] = auth::sha256_hex("other bytes"); });
       },
       "Checksum mismatch for notes/a.md"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path archive = base_ / ("case-" + std::to_string(++n) + ".zip");
    c.make(archive);
    // Import is asked for as well: if a check let its case through, the file would turn up in the
    // Library and the next expectation would fail too.
    EXPECT_EQ(refusal_of(archive, true), c.message) << c.what;
    EXPECT_TRUE(library_files().empty()) << c.what;
    EXPECT_TRUE(staging_left().empty()) << c.what;
  }
  // The same archive without an edit passes, so the refusals above come from the edits and not
  // from the helper.
  library_zip(base_ / "good.zip", one);
  EXPECT_EQ(refusal_of(base_ / "good.zip"), "");

  // Past 100 MiB the upload is refused before anything is read (a sparse file of that size).
  fs::path big = base_ / "big.olvlib";
  write_file(big, "");
  // One byte past the limit. The file is all zeros and no zip either, so getting the size message
  // shows that the size is checked before the format.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxArchiveBytes + 1)), 0);
  EXPECT_EQ(refusal_of(big), "Library archive exceeds the 100 MB limit");
}

// The item caps: an archive of as many files as an import takes goes through; past them (files the
// manifest lists, entries of the zip, values of the manifest) the refusal is 413 and names the cap,
// while a malformed archive stays 400.
TEST_F(OlvlibTest, ItemCapsAre413AndTheCapItselfIsTaken) {
  // File i holds its own number as text, so the names are unique and each has a digest of its own.
  auto files_of = [](int n) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; ++i) out.push_back({"notes/" + std::to_string(i) + ".md", std::to_string(i)});
    return out;
  };
  // The common end of the messages built by refuse_items; the cases put their own count in front.
  const std::string split = "; an import takes at most 5000 files: split the Library into smaller archives";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {"5,000 files", [&](const fs::path& p) { library_zip(p, files_of(5000)); }, 0, ""},
      {"5,001 files", [&](const fs::path& p) { library_zip(p, files_of(5001)); }, 413,
       "Library archive lists 5001 files" + split},
      {"10,002 entries, 1 listed",
       [&](const fs::path& p) {
         std::vector<nlohmann::json> extra;
         // Empty members that no record lists. They alone reach the limit of 2 * 5000 + 1 = 10,001
         // entries, and the listed file and the manifest take the archive past it. The manifest
         // itself is within every cap, so the count of entries is what refuses.
         for (int i = 0; i < 10001; ++i) extra.push_back(at::file("notes/x" + std::to_string(i), ""));
         library_zip(p, files_of(1), {}, extra);
       },
       413, "Library archive holds more than 10001 entries" + split},
      {"manifest of 600,000 values",
       [&](const fs::path& p) {
         // One listed file, so the number of records is fine and the values alone are too many.
         library_zip(p, files_of(1), [](json& m) {
           m["padding"] = json::array();
           m["padding"].get_ref<json::array_t&>().assign(600000, 1);
         });
       },
       413, "Archive manifest holds more values than 5000 file records need"},
      {"files not a list", [&](const fs::path& p) { library_zip(p, files_of(1), [](json& m) { m["files"] = 5001; }); },
       400, "Archive manifest has an invalid file list"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path archive = base_ / ("cap-" + std::to_string(++n) + ".zip");
    c.make(archive);
    // 0 stands for "not refused": refusal_of leaves the field alone when an archive passes, and a
    // status from the case before would otherwise remain.
    last_status_ = 0;
    EXPECT_EQ(refusal_of(archive), c.message) << c.what;
    EXPECT_EQ(last_status_, c.status) << c.what;
    EXPECT_TRUE(staging_left().empty()) << c.what;
  }
  // cap-1.zip is the first case, the one of exactly 5,000 files; all of them must come back, not
  // merely pass.
  EXPECT_EQ(inspected(base_ / "cap-1.zip").files.size(), 5000u);
  // These cases were inspected but not imported, so even the accepted archive must have left the
  // Library empty.
  EXPECT_TRUE(library_files().empty());
}

// Hostile archives are refused whole: nothing lands in the Library and no staging folder stays.
TEST_F(OlvlibTest, HostileArchivesWriteNothing) {
  // The category folders exist beforehand, so a member that slipped through would have a place to
  // land and be seen.
  ensure_library(root_);
  fs::create_directories(base_ / "outside");
  struct Case {
    const char* what;
    std::vector<nlohmann::json> members;
    std::string message;
  };
  // A valid manifest that lists no files: no record can be at fault, so each refusal has to come
  // from unpacking the members.
  const std::string manifest = json({{"format", "olvlib"}, {"schemaVersion", 1}, {"files", json::array()}}).dump();
  std::vector<Case> cases = {
      {"symbolic link member",
       {at::link("symlink", "notes/l.md", "/etc/passwd"), at::file("manifest.json", manifest)},
       "Archive contains an unsafe path"},
      {"repeated name",
       {at::file("notes/a.md", "1"), at::file("notes/a.md", "2"), at::file("manifest.json", manifest)},
       "Archive contains an unsafe path"},
      {"absolute name",
       {at::file("/notes/a.md", "1"), at::file("manifest.json", manifest)},
       "Archive contains an unsafe path"},
      {"dot-dot name",
       {at::file("notes/../../x.md", "1"), at::file("manifest.json", manifest)},
       "Archive contains an unsafe path"},
  };
  for (const auto& c : cases) {
    fs::path archive = base_ / (std::string(c.what) + ".zip");
    at::make_archive(archive, c.members);
    // With import and `overwrite` both on, the most permissive call, so that nothing but the
    // refusal keeps files out.
    EXPECT_EQ(refusal_of(archive, true, true), c.message) << c.what;
    EXPECT_TRUE(library_files().empty()) << c.what;
    EXPECT_TRUE(staging_left().empty()) << c.what;
  }
  // A bomb: about a megabyte that unpacks past 1 GiB, written by Python a piece at a time.
  fs::path bomb = base_ / "bomb.zip";
  // The script writes 1,100 pieces of 1 MiB, 1,153,433,600 bytes in all, which is more than the
  // 1,073,741,824 that may be unpacked. Zeros deflate to almost nothing, so the zip itself stays
  // small.
  TempDir work;
  write_file(work / "bomb.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("notes/zero.bin", "w", force_zip64=True) as f:
        chunk = bytes(1 << 20)
        for _ in range(1100):
            f.write(chunk)
    z.writestr("manifest.json", sys.argv[2])
)PY");
  // The manifest is passed in single quotes because its JSON is full of double quotes; it contains
  // no single quote that could end the argument.
  auto made = testing_support::run_shell("/usr/bin/python3 " + (work / "bomb.py").string() + " " + bomb.string() +
                                         " '" + manifest + "'");
  ASSERT_EQ(made.status, 0) << made.out;
  // Well below the 100 MiB upload limit, so the refusal that follows must come from the unpacked
  // size.
  EXPECT_LT(fs::file_size(bomb), 4u << 20);
  EXPECT_EQ(refusal_of(bomb, true, true), "Library archive exceeds the 1 GB unpacked limit");
  EXPECT_TRUE(library_files().empty());
  EXPECT_TRUE(staging_left().empty());

  // A category folder that is a link leading out of the Library: unsafe, nothing written there.
  fs::remove(root_ / "notes");
  fs::create_symlink(base_ / "outside", root_ / "notes");
  library_zip(base_ / "out.zip", {{"notes/a.md", "alpha"}});
  // Links are followed when the target is resolved, so notes/a.md would land in the outside
  // folder. inspect_archive already refuses this while working out the file's state, before import
  // begins.
  EXPECT_EQ(refusal_of(base_ / "out.zip", true, true), "Archive contains an unsafe path");
  // The folder itself is checked, since a file written through the link would appear there and not
  // in the Library.
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  EXPECT_TRUE(staging_left().empty());
}

}  // namespace
}  // namespace zom::library_api
