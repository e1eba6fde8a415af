// The state-file reader and writer: missing versus unreadable files, keeping damaged files aside,
// file modes and concurrent read-change-write.
#include "platform/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace zom::state_file {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::list_folder;
using testing_support::read_file;
using testing_support::write_file;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_warning_handler([this](const std::string& m) { warnings_.push_back(m); });
  }
  void TearDown() override { set_warning_handler(nullptr); }
  testing_support::TempDir tmp_;
  std::vector<std::string> warnings_;
};

TEST_F(StateFileTest, ReadTellsMissingFromUnreadable) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    ReadStatus status;
  };
  const Case cases[] = {
      {"no file", std::nullopt, ReadStatus::kMissing}, {"an object", R"({"a": 1})", ReadStatus::kOk},
      {"an array", "[1, 2]", ReadStatus::kOk},         {"truncated JSON", R"({"a": )", ReadStatus::kUnreadable},
      {"an empty file", "", ReadStatus::kUnreadable},  {"trailing garbage", R"({"a": 1} x)", ReadStatus::kUnreadable},
  };
  for (const auto& c : cases) {
    fs::path p = tmp_ / "state.json";
    fs::remove(p);
    if (c.content) write_file(p, *c.content);
    ReadResult r = read_checked(p);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.error.empty(), c.status != ReadStatus::kUnreadable) << c.what << ": " << r.error;
    if (c.status != ReadStatus::kOk) {
      EXPECT_TRUE(r.value.is_null()) << c.what;
      EXPECT_EQ(read(p, json::array()), json::array()) << c.what;
    }
  }
  // A folder where a file is expected cannot be read either.
  fs::create_directories(tmp_ / "dir.json");
  EXPECT_EQ(read_checked(tmp_ / "dir.json").status, ReadStatus::kUnreadable);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(StateFileTest, AnUnreadableFileIsKeptAsideBeforeAWriteReplacesIt) {
  fs::path p = tmp_ / "profiles" / "deploy-profiles.json";
  write_file(p, "{\"accounts\": [");
  write(p, json{{"fresh", true}}, {.secret = true, .keep_unreadable = true});

  EXPECT_EQ(read(p), json({{"fresh", true}}));
  std::vector<std::string> names = list_folder(p.parent_path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "deploy-profiles.json");
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(deploy-profiles\.json\.unreadable-\d{8}T\d{6}Z)"))) << names[1];
  EXPECT_EQ(read_file(p.parent_path() / names[1]), "{\"accounts\": [");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find(names[1]), std::string::npos) << warnings_[0];

  // A second damaged file within the same second gets a name of its own.
  write_file(p, "not json");
  update(p, [](json& v) { v["n"] = 1; }, {.keep_unreadable = true});
  EXPECT_EQ(read(p), json({{"n", 1}}));
  names = list_folder(p.parent_path());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  std::vector<std::string> aside = {names[1], names[2]};
  bool found = false;
  for (const auto& n : aside) found = found || read_file(p.parent_path() / n) == "not json";
  EXPECT_TRUE(found) << ::testing::PrintToString(names);
  EXPECT_EQ(warnings_.size(), 2u);

  // Valid and missing files are simply replaced; without the option nothing is kept.
  write(p, json::array(), {.keep_unreadable = true});
  write_file(p, "{broken");
  write(p, json::object());
  EXPECT_EQ(list_folder(p.parent_path()).size(), 3u);
  EXPECT_EQ(warnings_.size(), 2u);
}

TEST_F(StateFileTest, SecretFilesAre0600AndAFailedWriteLeavesTheOldFile) {
  fs::path p = tmp_ / "new" / "registry.json";
  write(p, json::array({1}), {.secret = true});
  EXPECT_EQ(file_mode(p), 0600);
  EXPECT_EQ(file_mode(p.parent_path()), 0700);
  EXPECT_EQ(read_file(p), "[\n  1\n]");

  if (::geteuid() != 0) {
    fs::permissions(p.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(write(p, json::array({2}), {.secret = true, .keep_unreadable = true}), std::runtime_error);
    fs::permissions(p.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(read(p), json::array({1}));
  }
}

// A rewrite that keeps the mode gets exactly the old one, whatever the umask: an edited script stays
// executable.
TEST_F(StateFileTest, AKeptModeSurvivesTheUmask) {
  fs::path p = tmp_ / "run.sh";
  write_text(p, "old\n", {});
  fs::permissions(p, static_cast<fs::perms>(0755));
  mode_t old_mask = ::umask(077);
  write_text(p, "#!/bin/sh\n", {.keep_mode = true});
  write_text(tmp_ / "plain.txt", "x", {});
  ::umask(old_mask);
  EXPECT_EQ(file_mode(p), 0755);
  EXPECT_EQ(read_file(p), "#!/bin/sh\n");
  EXPECT_EQ(file_mode(tmp_ / "plain.txt"), 0600) << "without a mode the umask applies as before";
}

// A named mode is what a new file gets under any umask; an existing file with keep_mode keeps its own.
// A JSON file may end in a line feed.
TEST_F(StateFileTest, ANamedModeAndAFinalNewline) {
  mode_t old_mask = ::umask(077);
  fs::path doc = tmp_ / "doc.md";
  write_text(doc, "# A\n", {.mode = 0644});
  EXPECT_EQ(file_mode(doc), 0644);
  fs::permissions(doc, static_cast<fs::perms>(0640));
  write_text(doc, "# B\n", {.keep_mode = true, .mode = 0644});
  EXPECT_EQ(file_mode(doc), 0640);
  fs::path catalog = tmp_ / "catalog.json";
  write(catalog, json{{"a", json::array()}}, {.final_newline = true});
  ::umask(old_mask);
  EXPECT_EQ(read_file(catalog), "{\n  \"a\": []\n}\n");
  write(catalog, json{{"a", 1}}, {});
  EXPECT_EQ(read_file(catalog), "{\n  \"a\": 1\n}") << "without it, no line feed as before";
}

TEST_F(StateFileTest, ConcurrentUpdatesLoseNothing) {
  fs::path p = tmp_ / "counter.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) update(p, [](json& v) { v["n"] = v.value("n", 0) + 1; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read(p)["n"], 200);
}

TEST_F(StateFileTest, KeepModeGivesTheNewFileTheOldPermissions) {
  fs::path p = tmp_ / "user.json";
  write_file(p, "{}");
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  write_text(p, "{\"a\": 1}\n", {.keep_mode = true});
  EXPECT_EQ(file_mode(p), 0600);
  EXPECT_EQ(read_file(p), "{\"a\": 1}\n");

  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read);
  write(p, json::object(), {.keep_mode = true});
  EXPECT_EQ(file_mode(p), 0740);

  // Without it the new file gets the usual mode, and a new file is not made secret by keep_mode.
  mode_t mask = ::umask(0);
  ::umask(mask);
  write_text(p, "x", {});
  EXPECT_EQ(file_mode(p), static_cast<int>(0644 & ~mask));
  fs::path fresh = tmp_ / "fresh.txt";
  write_text(fresh, "x", {.secret = true, .keep_mode = true});
  EXPECT_EQ(file_mode(fresh), 0600);
}

TEST_F(StateFileTest, UpdateTextWritesOnlyWhatChanged) {
  fs::path p = tmp_ / "notes.md";
  std::vector<std::optional<std::string>> seen;
  auto append = [&](const std::string& line) {
    return update_text(p, [&](const std::optional<std::string>& cur) -> std::optional<std::string> {
      seen.push_back(cur);
      return cur.value_or("") + line;
    });
  };
  EXPECT_TRUE(append("a\n"));
  EXPECT_EQ(seen.back(), std::nullopt);  // no file yet
  EXPECT_EQ(read_file(p), "a\n");

  auto before = fs::last_write_time(p);
  auto same = [](const std::optional<std::string>& cur) { return cur; };
  auto leave = [](const std::optional<std::string>&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_FALSE(update_text(p, same));
  EXPECT_FALSE(update_text(p, leave));
  EXPECT_EQ(fs::last_write_time(p), before);
  EXPECT_EQ(list_folder(tmp_.path()), std::vector<std::string>{"notes.md"});  // no temporary file left behind

  // What the change throws passes through and nothing is written.
  EXPECT_THROW(update_text(p,
                           [](const std::optional<std::string>&) -> std::optional<std::string> {
                             throw std::logic_error("refused");
                           }),
               std::logic_error);
  EXPECT_EQ(read_file(p), "a\n");

  // An existing path that cannot be read is a ReadError, and the change never runs.
  fs::create_directories(tmp_ / "dir.md");
  bool ran = false;
  EXPECT_THROW(update_text(tmp_ / "dir.md",
                           [&](const std::optional<std::string>&) -> std::optional<std::string> {
                             ran = true;
                             return "x";
                           }),
               ReadError);
  EXPECT_FALSE(ran);
}

TEST_F(StateFileTest, ConcurrentTextUpdatesLoseNothing) {
  fs::path p = tmp_ / "lines.txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        update_text(p, [](const std::optional<std::string>& cur) { return cur.value_or("") + "x"; });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file(p), std::string(200, 'x'));
}

// A change of a file that must be there already: a missing or damaged one is never made or replaced,
// and a change that is declined writes nothing.
TEST_F(StateFileTest, UpdateExistingChangesOnlyAFileThatIsThere) {
  fs::path p = tmp_ / "events" / "e.json";
  int calls = 0;
  auto mark = [&](json& v) {
    ++calls;
    if (!v.is_object()) return false;
    v["deployed"] = true;
    return true;
  };
  EXPECT_FALSE(update_existing(p, mark));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(p.parent_path()));

  write_file(p, "{not json");
  EXPECT_FALSE(update_existing(p, mark));
  EXPECT_EQ(read_file(p), "{not json");
  EXPECT_EQ(calls, 0);

  write_file(p, "[1]");
  EXPECT_FALSE(update_existing(p, mark));
  EXPECT_EQ(read_file(p), "[1]");

  write(p, json{{"commit", "abc"}, {"deployed", false}});
  EXPECT_TRUE(update_existing(p, mark));
  EXPECT_EQ(read(p), (json{{"commit", "abc"}, {"deployed", true}}));
  const std::string text = read_file(p);
  write(tmp_ / "reference.json", json{{"commit", "abc"}, {"deployed", true}});
  EXPECT_EQ(text, read_file(tmp_ / "reference.json"));
}

}  // namespace
}  // namespace zom::state_file
