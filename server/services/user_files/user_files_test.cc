// The user-file writer: where a path inside a project folder or ~/.cursor really lands (links
// followed, never outside its root), modes kept, and files that are not ours to parse left alone.
#include "services/user_files/user_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace zom::user_files {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::read_file;
using testing_support::write_file;

class UserFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  testing_support::TempDir tmp_;
  fs::path root_ = fs::canonical(tmp_.path()) / "project";
  fs::path outside_ = fs::canonical(tmp_.path()) / "outside";
};

TEST_F(UserFilesTest, ResolvesLinksAndRefusesWhatLeavesTheRoot) {
  fs::create_directories(root_ / "docs");
  write_file(root_ / "docs" / "AGENTS.md", "x");
  fs::create_symlink("docs/AGENTS.md", root_ / "CLAUDE.md");
  fs::create_symlink("docs/NEW.md", root_ / "dangling-in.md");
  fs::create_symlink(outside_ / "x.md", root_ / "dangling-out.md");
  fs::create_symlink(outside_, root_ / ".cursor");
  fs::create_symlink("docs", root_ / "docs-link");
  fs::create_symlink("loop-b", root_ / "loop-a");
  fs::create_symlink("loop-a", root_ / "loop-b");

  struct Case {
    const char* relative;
    std::optional<fs::path> lands;  // none: refused
  };
  const Case cases[] = {
      {".mcp.json", root_ / ".mcp.json"},
      {"CLAUDE.md", root_ / "docs" / "AGENTS.md"},
      {"dangling-in.md", root_ / "docs" / "NEW.md"},
      {"docs-link/../x.md", root_ / "x.md"},
      {"new/deeper/file.md", root_ / "new" / "deeper" / "file.md"},
      {"dangling-out.md", std::nullopt},
      {".cursor/mcp.json", std::nullopt},
      {"../outside/x.md", std::nullopt},
      {"docs/../../outside/x.md", std::nullopt},
      {"loop-a", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.lands) {
      EXPECT_EQ(resolve_user_file(root_, c.relative), *c.lands) << c.relative;
    } else {
      EXPECT_THROW(resolve_user_file(root_, c.relative), UserFileWriteError) << c.relative;
    }
  }
  // The root is resolved too: a project folder reached through a link is the same folder.
  fs::create_symlink(root_, tmp_ / "project-link");
  EXPECT_EQ(resolve_user_file(tmp_ / "project-link", "CLAUDE.md"), root_ / "docs" / "AGENTS.md");
  EXPECT_THROW(resolve_user_file(tmp_ / "missing", "a.md"), UserFileWriteError);
}

TEST_F(UserFilesTest, WritesAtTheLinkTargetKeepingTheLinkAndTheMode) {
  write_file(root_ / "AGENTS.md", "old\n");
  fs::permissions(root_ / "AGENTS.md", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("AGENTS.md", root_ / "CLAUDE.md");

  EXPECT_TRUE(update_user_text(root_, "CLAUDE.md",
                               [](const std::optional<std::string>& cur) { return cur.value_or("") + "new\n"; }));
  EXPECT_TRUE(fs::is_symlink(root_ / "CLAUDE.md"));
  EXPECT_EQ(read_file(root_ / "AGENTS.md"), "old\nnew\n");
  EXPECT_EQ(file_mode(root_ / "AGENTS.md"), 0600);

  // Nothing is written outside, and a refused write creates no folder either.
  fs::create_symlink(outside_, root_ / ".cursor");
  EXPECT_THROW(update_user_text(root_, ".cursor/rules/x.mdc", [](const auto&) { return std::string("x"); }),
               UserFileWriteError);
  EXPECT_TRUE(fs::is_empty(outside_));
}

// How the Cursor set-up route edits ~/.cursor/mcp.json through this writer.
bool set_cursor_entry(const fs::path& home, const json& entry) {
  return update_user_json(home, "mcp.json", [&](json& config) {
    json& servers = config["mcpServers"];
    if (servers.is_null()) servers = json::object();
    if (!servers.is_object()) throw UserFileReadError("mcpServers is not an object");
    servers["tessaryn"] = entry;
    return true;
  });
}

TEST_F(UserFilesTest, JsonFilesKeepOtherKeysAndModeAndAreNeverOverwrittenWhenUnreadable) {
  fs::path home = root_;  // stands for ~/.cursor
  fs::path file = home / "mcp.json";
  write_file(file, R"({"x": 1, "mcpServers": {"other": {"url": "https://o", "token": "t0ken"}}})");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  json entry = {{"command", "/usr/bin/python3"}, {"args", {"/h/mcp_proxy.py"}}};

  EXPECT_TRUE(set_cursor_entry(home, entry));
  EXPECT_EQ(file_mode(file), 0600);
  json written = json::parse(read_file(file));
  EXPECT_EQ(written.dump(), json::parse(R"({"x": 1, "mcpServers": {"other": {"url": "https://o", "token": "t0ken"},
      "tessaryn": {"command": "/usr/bin/python3", "args": ["/h/mcp_proxy.py"]}}})")
                                .dump());
  EXPECT_EQ(read_file(file).back(), '\n');
  EXPECT_FALSE(set_cursor_entry(home, entry));  // the same bytes again: not rewritten

  const char* refused[] = {R"({"mcpServers": []})", "{not json", "[1, 2]", ""};
  for (const char* text : refused) {
    write_file(file, text);
    EXPECT_THROW(set_cursor_entry(home, entry), UserFileReadError) << text;
    EXPECT_EQ(read_file(file), text);
  }
  // A missing file starts as an empty object.
  fs::remove(file);
  EXPECT_TRUE(set_cursor_entry(home, entry));
  EXPECT_EQ(json::parse(read_file(file))["mcpServers"]["tessaryn"], entry);
}

TEST_F(UserFilesTest, CreateOnlyNeverFollowsOrReplaces) {
  EXPECT_TRUE(create_user_file(root_, "APP_BOOTSTRAP.md", "# A\n"));
  EXPECT_EQ(read_file(root_ / "APP_BOOTSTRAP.md"), "# A\n");
  EXPECT_FALSE(create_user_file(root_, "APP_BOOTSTRAP.md", "# B\n"));
  EXPECT_EQ(read_file(root_ / "APP_BOOTSTRAP.md"), "# A\n");

  fs::create_symlink(outside_ / "boot.md", root_ / "APP_FEATURES.md");
  EXPECT_FALSE(create_user_file(root_, "APP_FEATURES.md", "x"));
  EXPECT_FALSE(fs::exists(outside_ / "boot.md"));

  fs::create_symlink(outside_, root_ / "docs");
  EXPECT_THROW(create_user_file(root_, "docs/x.md", "x"), UserFileWriteError);
  EXPECT_TRUE(fs::is_empty(outside_));
}

// What the backend makes in a user's folder is readable like the user's own files, although the
// backend runs with umask 077: new files 0644, new folders 0755.
TEST_F(UserFilesTest, NewFilesAndFoldersAreTheUsersToRead) {
  mode_t old_mask = ::umask(077);
  bool created = create_user_file(root_, "docs/guides/a.md", "# A\n");
  bool written = update_user_text(root_, "notes/deep/b.md", [](const auto&) { return std::string("b"); });
  ::umask(old_mask);
  EXPECT_TRUE(created);
  EXPECT_TRUE(written);
  for (const char* file : {"docs/guides/a.md", "notes/deep/b.md"}) EXPECT_EQ(file_mode(root_ / file), 0644) << file;
  for (const char* folder : {"docs", "docs/guides", "notes", "notes/deep"})
    EXPECT_EQ(file_mode(root_ / folder), 0755) << folder;
}

// A whole-file write gives the file exactly the bits asked for, new or old, and goes through the root's
// containment like every other write.
TEST_F(UserFilesTest, WholeFileWritesSetTheModeAndStayInsideTheRoot) {
  mode_t old_mask = ::umask(077);
  write_user_file(root_, "Start App.command", "#!/bin/bash\n", 0644);
  write_user_file(root_, "server/zom/config.yaml", "secret: 1\n", 0600);
  ::umask(old_mask);
  EXPECT_EQ(read_file(root_ / "Start App.command"), "#!/bin/bash\n");
  EXPECT_EQ(file_mode(root_ / "Start App.command"), 0644);
  EXPECT_EQ(file_mode(root_ / "server/zom/config.yaml"), 0600);
  EXPECT_EQ(file_mode(root_ / "server" / "zom"), 0755);

  ::chmod((root_ / "Start App.command").c_str(), 0600);
  write_user_file(root_, "Start App.command", "again\n", 0644);
  EXPECT_EQ(read_file(root_ / "Start App.command"), "again\n");
  EXPECT_EQ(file_mode(root_ / "Start App.command"), 0644);

  fs::create_symlink(outside_ / "x.command", root_ / "out.command");
  EXPECT_THROW(write_user_file(root_, "out.command", "x", 0644), UserFileWriteError);
  EXPECT_THROW(write_user_file(root_, "../outside/y.command", "x", 0644), UserFileWriteError);
  EXPECT_FALSE(fs::exists(outside_ / "x.command"));
  EXPECT_FALSE(fs::exists(outside_ / "y.command"));
}

// Writers of one file at the same time each write through a temporary of its own: every write
// succeeds, the file holds one writer's text whole, and no temporary is left beside it.
TEST_F(UserFilesTest, ConcurrentWholeFileWritesNeverShareATemporary) {
  constexpr int kWriters = 8;
  std::vector<std::string> texts;
  for (int i = 0; i < kWriters; ++i) texts.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        try {
          write_user_file(root_, "launcher.command", texts[i], 0644);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string text = read_file(root_ / "launcher.command");
  EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << "a torn or mixed file";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"launcher.command"});
}

// Folders made for a project are 0755 whatever the umask; what stands in the way is refused and
// left as it is.
TEST_F(UserFilesTest, PublicFoldersAreMadeReadableAndNeverReplaceAFile) {
  mode_t old_mask = ::umask(077);
  create_public_folders(root_ / "a" / "b" / "c");
  ::umask(old_mask);
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(file_mode(root_ / folder), 0755) << folder;
  ::chmod(root_.c_str(), 0700);
  create_public_folders(root_);
  EXPECT_EQ(file_mode(root_), 0700) << "an existing folder keeps its mode";

  write_file(root_ / "file", "x");
  ::chmod((root_ / "file").c_str(), 0600);
  EXPECT_THROW(create_public_folders(root_ / "file"), fs::filesystem_error);
  EXPECT_THROW(create_public_folders(root_ / "file" / "sub"), fs::filesystem_error);
  EXPECT_EQ(file_mode(root_ / "file"), 0600);
  EXPECT_EQ(read_file(root_ / "file"), "x");
}

}  // namespace
}  // namespace zom::user_files
