/*
 * Builds small folders in temporary directories, archives them with write_folder_archive and
 * compares what comes out with exact expected listings. Reading back goes through GNU tar and
 * Python's zipfile and tarfile, so the archives are judged by readers other than libarchive; the
 * machine therefore needs tar, awk and /usr/bin/python3. Several tests share one project tree that
 * holds both matches and near misses for the exclusion rules, while others build a tree of their
 * own. The rules are also checked directly on path strings, without touching the disk. The
 * listings depend on member order, so a change of sorting shows up here as well.
 */
#include "services/archive/folder_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing.h"

namespace zom::archive {
namespace {

namespace fs = std::filesystem;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

// A small framework folder: code, caches, a virtual environment, data files and a link.
fs::path make_project(const TempDir& tmp) {
  fs::path zom = tmp / "zom";
  fs::create_directories(zom / "core" / "__pycache__");
  fs::create_directories(zom / ".venv" / "bin");
  fs::create_directories(zom / "storage" / "u1");
  fs::create_directories(zom / "data");
  // A second `storage`, one level down: the path rule "storage" counts from the archived folder,
  // so this one has to survive while the top one goes.
  fs::create_directories(zom / "sub" / "storage");
  // Holds nothing, so it can only show up in an archive through a folder entry of its own.
  fs::create_directories(zom / "empty");
  write_file(zom / "main.py", "print('hi')\n");
  write_file(zom / "storage_helpers.py", "def f(): pass\n");
  write_file(zom / "core" / "a.py", "a = 1\n");
  write_file(zom / "core" / "__pycache__" / "a.cpython-311.pyc", "x");
  write_file(zom / ".venv" / "bin" / "python3", "marker");
  write_file(zom / "storage" / "u1" / "f.txt", "file");
  write_file(zom / "sub" / "storage" / "kept.txt", "kept");
  write_file(zom / "data" / "seed.txt", "seed");
  write_file(zom / "local.db", "sqlite");
  write_file(zom / "notes.db.txt", "not a database");
  ::chmod((zom / "main.py").c_str(), 0750);
  // The target is relative to the link's own folder, so after extraction it leads to the main.py
  // unpacked beside it.
  fs::create_symlink("main.py", zom / "link.py");
  ::mkfifo((zom / "pipe").c_str(), 0600);
  return zom;
}

// Each kind of rule has something to catch in make_project: .venv and storage by path,
// core/__pycache__ by name, local.db by suffix. "logs" matches nothing there, which must do no
// harm. sub/storage, storage_helpers.py and notes.db.txt are the near misses that stay.
Exclusions backend_exclusions() {
  return Exclusions{.paths = {".venv", "storage", "logs"}, .names = {"__pycache__"}, .suffixes = {".db"}};
}

TEST(FolderArchiveTest, TarGzUnderTheTopNameOwnedByRootWithLinksAndFolders) {
  TempDir tmp;
  fs::path zom = make_project(tmp);
  fs::path out = tmp / "zom_bundle.tar.gz";
  FolderArchiveOptions o;
  // The trailing slash is deliberate input: the members must still come out as "zom/core/", not
  // "zom//core/".
  o.top_name = "zom/";
  o.exclude = backend_exclusions();
  FolderArchiveStats stats = write_folder_archive(zom, out, o);

  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stats.bytes, static_cast<std::uint64_t>(st.st_size));

  // GNU tar reads it back: mode, numeric owner, name and link target of every member, in order.
  auto listing = run_shell("tar --numeric-owner -tvzf " + out.string() + " | awk '{print $1, $2, $6, $7, $8}'");
  ASSERT_EQ(listing.status, 0) << listing.out;
  // Depth first, by name within each folder. Only a link fills the last two awk columns ("->" and
  // the target), so the other lines end in two spaces. The folder modes presume a umask of 022;
  // main.py shows the 0750 set by chmod, and the pipe is absent.
  EXPECT_EQ(listing.out,
            "drwxr-xr-x 0/0 zom/  \n"
            "drwxr-xr-x 0/0 zom/core/  \n"
            "-rw-r--r-- 0/0 zom/core/a.py  \n"
            "drwxr-xr-x 0/0 zom/data/  \n"
            "-rw-r--r-- 0/0 zom/data/seed.txt  \n"
            "drwxr-xr-x 0/0 zom/empty/  \n"
            "lrwxrwxrwx 0/0 zom/link.py -> main.py\n"
            "-rwxr-x--- 0/0 zom/main.py  \n"
            "-rw-r--r-- 0/0 zom/notes.db.txt  \n"
            "-rw-r--r-- 0/0 zom/storage_helpers.py  \n"
            "drwxr-xr-x 0/0 zom/sub/  \n"
            "drwxr-xr-x 0/0 zom/sub/storage/  \n"
            "-rw-r--r-- 0/0 zom/sub/storage/kept.txt  \n");
  // Six folders counting zom/ itself, six regular files and one link.
  EXPECT_EQ(stats.members, 13u);

  TempDir x;
  auto extracted =
      run_shell("tar -xzf " + out.string() + " -C " + x.path().string() + " && cat " +
                (x / "zom" / "sub" / "storage" / "kept.txt").string() + " " + (x / "zom" / "link.py").string());
  ASSERT_EQ(extracted.status, 0) << extracted.out;
  // kept.txt has no newline, so the text of main.py, read through the extracted link, follows it
  // directly.
  EXPECT_EQ(extracted.out, "keptprint('hi')\n");
}

TEST(FolderArchiveTest, ZipWithTheContentsAtTheTopAndACustomFilter) {
  TempDir tmp;
  fs::path zom = make_project(tmp);
  fs::path out = tmp / "export.zip";
  FolderArchiveOptions o;
  o.format = ArchiveFormat::kZip;
  o.exclude = backend_exclusions();
  // The filter captures this by reference and fills it during write_folder_archive, so it has to
  // be declared in a scope that outlives that call.
  std::vector<std::string> asked_folders;
  o.exclude.custom = [&](const std::string& relative, bool is_folder) {
    if (is_folder) asked_folders.push_back(relative);
    // One folder and one file: dropping "sub" must take its whole subtree along, while dropping
    // data/seed.txt must leave the data/ entry in place.
    return relative == "sub" || relative == "data/seed.txt";
  };
  write_folder_archive(zom, out, o);

  auto got = run_shell(
      "/usr/bin/python3 -c 'import sys, zipfile, stat\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "  m = i.external_attr >> 16\n"
      "  kind = \"link\" if stat.S_ISLNK(m) else \"dir\" if stat.S_ISDIR(m) else \"file\"\n"
      "  print(i.filename, kind, z.read(i).decode() if kind == \"link\" else \"\")' " +
      out.string());
  ASSERT_EQ(got.status, 0) << got.out;
  // With no top name there is no entry for the folder itself. A zip keeps the Unix mode in the
  // upper 16 bits of external_attr and a link's target as its content, which is how the script
  // tells link.py from a file and prints main.py.
  EXPECT_EQ(got.out,
            "core/ dir \n"
            "core/a.py file \n"
            "data/ dir \n"
            "empty/ dir \n"
            "link.py link main.py\n"
            "main.py file \n"
            "notes.db.txt file \n"
            "storage_helpers.py file \n");
  // .venv, storage and core/__pycache__ are missing because the built-in rules cut them before the
  // filter is asked. "sub" is listed since the filter itself rejected it, and sub/storage is not,
  // since a rejected folder is not entered.
  EXPECT_EQ(asked_folders, (std::vector<std::string>{"core", "data", "empty", "sub"}))
      << "the filter sees only what the rules kept";
}

// A zip of files only (no folder entries, so an empty folder does not appear), with one file's
// content read from a replacement; the tar.gz of the same folder keeps its folders.
TEST(FolderArchiveTest, FilesOnlyAndReplacedContent) {
  TempDir tmp;
  fs::path user = tmp / "user";
  fs::create_directories(user / "images" / "uploads");
  fs::create_directories(user / "attachments" / "pdfs");
  write_file(user / "database.db", "live file");
  write_file(user / "images" / "uploads" / "a.png", "png");
  // 42 bytes against the 9 of the live file: a member size taken from the original instead of the
  // replacement would not fit the data.
  write_file(tmp / "copy.db", "consistent copy, longer than the live file");
  FolderArchiveOptions o;
  o.top_name = "user_k";
  // The key is the path below the archived folder, without the top name "user_k".
  o.replacements = {{"database.db", tmp / "copy.db"}};
  // The script picks its reader by the file's ending, so the output names below matter. Only the
  // printed text is returned; a script that fails shows up as a mismatch in the comparison.
  auto read_back = [&](const fs::path& out) {
    return run_shell(
               "/usr/bin/python3 -c 'import sys, zipfile, tarfile\n"
               "p = sys.argv[1]\n"
               "if p.endswith(\".zip\"):\n"
               "  z = zipfile.ZipFile(p)\n"
               "  for i in z.infolist(): print(i.filename, z.read(i).decode())\n"
               "else:\n"
               "  t = tarfile.open(p)\n"
               "  for m in t.getmembers(): print(m.name + (\"/\" if m.isdir() else \"\"), "
               "t.extractfile(m).read().decode() if m.isfile() else \"\")' " +
               out.string())
        .out;
  };

  o.format = ArchiveFormat::kZip;
  o.folder_entries = false;
  write_folder_archive(user, tmp / "u.zip", o);
  // attachments/pdfs holds no file, so without folder entries no trace of it remains.
  EXPECT_EQ(read_back(tmp / "u.zip"),
            "user_k/database.db consistent copy, longer than the live file\n"
            "user_k/images/uploads/a.png png\n");

  // The same options object goes on, so the top name and the replacement apply to the tar as well.
  o.format = ArchiveFormat::kTarGz;
  o.folder_entries = true;
  write_folder_archive(user, tmp / "u.tgz", o);
  EXPECT_EQ(read_back(tmp / "u.tgz"),
            "user_k/ \n"
            "user_k/attachments/ \n"
            "user_k/attachments/pdfs/ \n"
            "user_k/database.db consistent copy, longer than the live file\n"
            "user_k/images/ \n"
            "user_k/images/uploads/ \n"
            "user_k/images/uploads/a.png png\n");
  // A replacement is only read in place of the original; the source folder keeps its own content.
  EXPECT_EQ(testing_support::read_file(user / "database.db"), "live file");
}

TEST(FolderArchiveTest, LinksLeftOutWhenAsked) {
  TempDir tmp;
  fs::path tool = tmp / "tool";
  fs::create_directories(tool / "sub");
  write_file(tool / "run.sh", "echo hi\n");
  write_file(tool / "sub" / "a.txt", "a");
  // Three kinds of link: an absolute one to a file, a relative one that stays inside the tree, and
  // one to a folder. Following the last would pull members of /etc into the archive, so the exact
  // listing below also proves that the walk does not descend through links.
  fs::create_symlink("/etc/passwd", tool / "passwd");
  fs::create_symlink("../run.sh", tool / "sub" / "again.sh");
  fs::create_directory_symlink("/etc", tool / "etc");
  FolderArchiveOptions o;
  o.format = ArchiveFormat::kZip;
  o.top_name = "tool";
  o.folder_entries = false;
  o.keep_links = false;
  write_folder_archive(tool, tmp / "tool.zip", o);
  auto names = run_shell(
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename)' " +
      (tmp / "tool.zip").string());
  EXPECT_EQ(names.out, "tool/run.sh\ntool/sub/a.txt\n");
}

TEST(FolderArchiveTest, ExclusionsMatchWholeComponents) {
  // One path is given with a trailing slash and must work like the one without.
  Exclusions e{.paths = {"storage", "server/zom/data/"}, .names = {".git"}, .suffixes = {".db"}};
  struct Case {
    std::string relative;
    bool excluded;
  };
  // server/zom/database.py begins with the text "server/zom/data", but the next character is "b"
  // and not "/", so it stays. zom.db-wal goes because of the folder above it, not its suffix:
  // x/local.db-wal, outside that folder, is kept. The empty path matches no rule.
  for (const Case& c : std::vector<Case>{{"storage", true},
                                         {"storage/x/y.txt", true},
                                         {"storage_helpers.py", false},
                                         {"a/storage", false},
                                         {"server/zom/data", true},
                                         {"server/zom/data/zom.db-wal", true},
                                         {"server/zom/database.py", false},
                                         {"a/.git/config", true},
                                         {"a/.gitignore", false},
                                         {"x/local.db", true},
                                         {"x/local.db-wal", false},
                                         {"", false}}) {
    EXPECT_EQ(e.excludes(c.relative, false), c.excluded) << c.relative;
  }
}

TEST(FolderArchiveTest, AMissingFolderLeavesNoArchive) {
  TempDir tmp;
  fs::path out = tmp / "x.tar.gz";
  EXPECT_THROW(write_folder_archive(tmp / "nope", out), std::runtime_error);
  EXPECT_FALSE(fs::exists(out));
  // A failure half-way (here from the filter) removes what was written so far.
  fs::path zom = make_project(tmp);
  FolderArchiveOptions o;
  o.exclude.custom = [](const std::string& relative, bool) -> bool {
    // In name order main.py comes after .venv, core, data, empty, link.py and local.db, so the
    // filter has let other members through by the time it throws.
    if (relative == "main.py") throw std::runtime_error("stop");
    return false;
  };
  EXPECT_THROW(write_folder_archive(zom, out, o), std::runtime_error);
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace zom::archive
