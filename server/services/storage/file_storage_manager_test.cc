// Per-user folders: layout, legacy move, attachments, listing, usage and confined deletion.
#include "services/storage/file_storage_manager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/testing.h"

namespace zom::storage {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Runs FileStorageManager against real folders and reads the results back from disk. Each test
// builds its own temporary folder and manager, so nothing on disk carries over between tests.
// Stored paths come back relative to the storage base, so tests join them to the base before
// looking at a file. Steps within a test build on one another: the counts and sizes in the listing
// test depend on what was stored before them.
const std::string kKey = "3f0c1d2e-aaaa-4bbb-8ccc-123456789abc";

TEST(FileStorage, LayoutAndLegacyMove) {
  TempDir tmp;
  fs::path base = tmp / "storage";
  // A legacy folder directly under the base moves into the users folder on first use.
  write_file(base / "users" / ("user_" + kKey) / "settings.json", "{\"old\":true}");
  FileStorageManager m(base, "ns");
  EXPECT_EQ(m.users_dir(), base / "ns" / "users");
  // First request for this key, so the legacy folder must already be on disk here; later calls
  // answer from memory and would not look for it.
  fs::path user = m.get_user_storage_path(kKey);
  EXPECT_EQ(user, base / "ns" / "users" / ("user_" + kKey));
  EXPECT_EQ(read_file(user / "settings.json"), "{\"old\":true}");
  // The old path has to be gone, which tells a move from a copy.
  EXPECT_FALSE(fs::exists(base / "users" / ("user_" + kKey)));
  // Once the new folder exists a legacy folder that appears later is left alone.
  write_file(base / "users" / ("user_" + kKey) / "other.txt", "x");
  // The key is already known by now, so this call neither merges nor moves the late legacy folder.
  m.get_user_storage_path(kKey);
  EXPECT_TRUE(fs::exists(base / "users" / ("user_" + kKey) / "other.txt"));
  EXPECT_FALSE(fs::exists(user / "other.txt"));

  fs::path images = m.get_user_images_path(kKey);
  for (const char* sub : {"avatars", "banners", "headers", "thumbnails", "display", "uploads"})
    EXPECT_TRUE(fs::is_directory(images / sub)) << sub;
  fs::path att = m.get_user_attachments_path(kKey);
  for (const char* sub : {"documents", "pdfs", "archives", "code", "other"})
    EXPECT_TRUE(fs::is_directory(att / sub)) << sub;
  EXPECT_EQ(m.get_user_database_path(kKey), (user / "database.db").string());
  // No a.png exists: the URL is joined from the key and the path without a look at the disk.
  EXPECT_EQ(m.get_file_url(kKey, "ns/users/user_" + kKey + "/a.png"),
            "/files/" + kKey + "/ns/users/user_" + kKey + "/a.png");
}

TEST(FileStorage, BaseParentMustExist) {
  TempDir tmp;
  // Only the parent is required; the other tests pass a base folder that does not exist yet and
  // have it created.
  EXPECT_THROW(FileStorageManager(tmp / "missing" / "storage", "ns"), std::exception);
}

TEST(FileStorage, KeysThatAreNotOneSegmentAreRefusedBeforeTouchingDisk) {
  TempDir tmp;
  FileStorageManager m(tmp / "storage", "ns");
  // The explicit length 3 keeps the NUL inside the key; built from the plain literal, the string
  // would end after "a" and be a valid key.
  for (const std::string& bad : std::vector<std::string>{"a/b", "..\\x", "../etc", "", std::string("a\0b", 3)}) {
    EXPECT_THROW(m.get_user_storage_path(bad), StorageError) << bad;
    EXPECT_THROW(m.store_attachment(bad, "x", "a.txt"), StorageError) << bad;
    // These two answer a bad key with false or an empty object, where the calls above throw.
    EXPECT_FALSE(m.delete_file(bad, "ns/users/user_x/a.txt"));
    EXPECT_TRUE(m.get_user_storage_info(bad).empty());
  }
  // The constructor made this folder, so an empty one proves that no refused key left a folder
  // behind.
  EXPECT_TRUE(fs::is_empty(m.users_dir()));
}

TEST(FileStorage, AttachmentsByExtensionAndListing) {
  TempDir tmp;
  FileStorageManager m(tmp / "storage", "ns");
  struct Case {
    const char* name;
    const char* category;
    const char* mime;  // nullptr: unknown
    const char* stored_ext;
  } cases[] = {{"Report.PDF", "pdfs", "application/pdf", ".pdf"},
               {"notes.md", "documents", "text/markdown", ".md"},
               {"src.tsx", "code", nullptr, ".tsx"},
               {"bundle.7z", "archives", "application/x-7z-compressed", ".7z"},
               {"README", "other", nullptr, ""},
               {"weird.ph p", "other", nullptr, ""}};
  for (const auto& c : cases) {
    // Content is the same five bytes each time, so size and hash stay fixed and only the name
    // decides category, media type and stored extension.
    json rec = m.store_attachment(kKey, std::string("hello"), c.name);
    EXPECT_EQ(rec["category"], c.category) << c.name;
    EXPECT_EQ(rec["original_filename"], c.name);
    EXPECT_EQ(rec["size"], 5);
    EXPECT_EQ(rec["hash"], "5d41402abc4b2a76b9719d911017c592");
    if (c.mime) EXPECT_EQ(rec["mime_type"], c.mime) << c.name;
    else EXPECT_TRUE(rec["mime_type"].is_null()) << c.name;
    std::string fname = rec["filename"];
    // The generated stem is 36 characters long and the extension follows it. "README" and
    // "weird.ph p" have nothing after it: an extension with a space in it is dropped.
    EXPECT_EQ(fname.substr(36), c.stored_ext) << c.name;
    EXPECT_EQ(read_file(m.base_storage_path() / rec["file_path"].get<std::string>()), "hello");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(
        rec["file_path"].get<std::string>().rfind("ns/users/user_" + kKey + "/attachments/" + c.category + "/", 0), 0u);
  }
  // The same name a second time must give a second file, not replace the first: two pdfs, and
  // seven files with the six cases.
  m.store_attachment(kKey, "x", "Report.PDF");

  json pdfs = m.list_user_files(kKey, std::string("pdfs"));
  ASSERT_EQ(pdfs.size(), 2u);
  for (const auto& e : pdfs) EXPECT_EQ(e["category"], "pdfs");
  json all = m.list_user_files(kKey);
  EXPECT_EQ(all.size(), std::size(cases) + 1);
  // Times are compared as text, which follows their order only because they share one fixed width;
  // equal times are allowed.
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_GE(all[i - 1]["modified"].get<std::string>(), all[i]["modified"].get<std::string>());
  EXPECT_EQ(all[0]["modified"].get<std::string>().size(), 26u);

  // Written straight to disk instead of through store_image, so no viewer copies add to the image
  // count or the total.
  write_file(m.get_user_images_path(kKey) / "uploads" / "p.png", "12345678");
  json info = m.get_user_storage_info(kKey);
  EXPECT_EQ(info["user_id"], kKey);
  EXPECT_EQ(info["image_count"], 1);
  EXPECT_EQ(info["attachment_count"], 7);
  // Six attachments of 5 bytes, one of 1 byte and the 8-byte image: 39 bytes.
  EXPECT_EQ(info["total_size_bytes"], 5 * 6 + 1 + 8);
  EXPECT_EQ(info["storage_path"], (m.users_dir() / ("user_" + kKey)).string());
  // An image file lists under "other".
  bool image_listed_as_other = false;
  for (const auto& e : m.list_user_files(kKey, std::string("other")))
    if (e["filename"] == "p.png") image_listed_as_other = true;
  EXPECT_TRUE(image_listed_as_other);

  EXPECT_TRUE(m.cleanup_user_storage(kKey));
  EXPECT_FALSE(fs::exists(m.users_dir() / ("user_" + kKey)));
}

TEST(FileStorage, DeleteStaysInsideTheUsersFolder) {
  TempDir tmp;
  FileStorageManager m(tmp / "storage", "ns");
  const std::string other = "other-user";
  fs::path user = m.get_user_storage_path(kKey);
  std::string own = m.store_attachment(kKey, "mine", "a.txt")["file_path"];
  // A file that really exists, so its refusal below cannot be put down to a missing target.
  std::string theirs = m.store_attachment(other, "theirs", "b.txt")["file_path"];
  fs::path outside = tmp / "outside.txt";
  write_file(outside, "keep");
  write_file(m.base_storage_path() / "top.txt", "keep");
  // Both links lie inside the user's folder but lead out of it, so a check on the path's text
  // alone would accept them.
  fs::create_symlink(outside, user / "link.txt");
  fs::create_directory_symlink(tmp.path(), user / "dirlink");

  // Three ".." after this prefix climb from the user's folder to the base, four to the temporary
  // folder, so these paths name files that exist.
  std::string prefix = "ns/users/user_" + kKey + "/";
  struct Case {
    std::string path;
    const char* why;
  } refused[] = {
      {theirs, "another user's file"},
      {prefix + "../user_other-user/" + theirs.substr(theirs.find("attachments")), "'..' into another folder"},
      {prefix + "../../../top.txt", "'..' to the base"},
      {prefix + "../../../../outside.txt", "'..' out of the base"},
      {outside.string(), "absolute path"},
      {(m.base_storage_path() / own).string(), "absolute path inside the folder"},
      {prefix + "link.txt", "symlink to a file outside"},
      {prefix + "dirlink/outside.txt", "symlinked folder outside"},
      {prefix + "missing.txt", "missing file"},
      {prefix + "attachments", "a folder"},
      {"ns/users/user_" + kKey, "the user's folder itself"},
  };
  // A false answer alone could hide a deletion, so the files and the link are checked again
  // afterwards.
  for (const auto& c : refused) EXPECT_FALSE(m.delete_file(kKey, c.path)) << c.why;
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_EQ(read_file(m.base_storage_path() / "top.txt"), "keep");
  EXPECT_EQ(read_file(m.base_storage_path() / theirs), "theirs");
  EXPECT_TRUE(fs::is_symlink(user / "link.txt"));
  EXPECT_TRUE(fs::exists(m.base_storage_path() / own));

  EXPECT_TRUE(m.delete_file(kKey, own));
  EXPECT_FALSE(fs::exists(m.base_storage_path() / own));
  // The file is gone by now, so a repeated delete answers false and does not throw.
  EXPECT_FALSE(m.delete_file(kKey, own));
}

}  // namespace
}  // namespace zom::storage
