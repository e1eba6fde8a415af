// Per-user folders and databases against the built backend: sign-ups, approved or waiting, leave
// nothing on disk and hold no open files; a folder appears with the first write; reads of a key that
// is no account's answer 404 and make nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonCaller;

size_t open_files(Backend& b) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(b.process().pid()) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

size_t user_folders(const Backend& b) {
  fs::path users = b.dir() / "storage" / "app_workspace" / "users";
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(users, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(UserStorageTest, SignUpsLeaveNothingUntilTheFirstWrite) {
  BackendOptions o;
  // 150 sign-ups from one address at once: past the throttle, which this test is not about.
  o.config_yaml = testing_support::test_config_yaml() + "  sign_in_attempts_per_minute: 1000\n";
  o.env["TESSARYN_MODE"] = "self-host";
  Backend b(o);
  auto [admin, admin_key] = testing_support::new_account(b, "root@example.com");
  size_t folders = user_folders(b);
  size_t files = open_files(b);

  // 150 sign-ups that wait for an approval they never get.
  for (int i = 0; i < 150; ++i) {
    auto c = b.client();
    auto r = c->Post(
        "/auth/signup",
        json{{"email", "u" + std::to_string(i) + "@example.com"}, {"password", "Correct-Horse-42-battery"}}.dump(),
        "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  EXPECT_EQ(user_folders(b), folders) << "a sign-up made a folder";
  EXPECT_LT(open_files(b), files + 30) << "sign-ups hold open files";
  EXPECT_EQ(admin.get("/health").status, 200);

  // A signed-in user without a folder reads an empty one, and the read makes none.
  auto [ann, ann_key] = testing_support::new_account(b, "ann@example.com");
  fs::path ann_dir = b.dir() / "storage" / "app_workspace" / "users" / ("user_" + ann_key);
  auto listed = ann.get("/files/" + ann_key + "/list");
  EXPECT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body["count"], 0);
  EXPECT_FALSE(fs::exists(ann_dir));
  // The first write makes the folder and its database.
  ASSERT_EQ(ann.post("/workspace/lists", {{"name", "First"}}).status, 200);
  EXPECT_TRUE(fs::is_regular_file(ann_dir / "database.db"));

  // An administrator naming a user by name instead of key: 404, and no second folder appears.
  size_t before = user_folders(b);
  for (const char* path : {"/files/ann/list", "/files/ann/storage/info", "/files/nobody-at-all/list"}) {
    auto a = admin.get(path);
    EXPECT_EQ(a.status, 404) << path << ": " << a.raw;
  }
  EXPECT_EQ(user_folders(b), before);
  EXPECT_FALSE(fs::exists(b.dir() / "storage" / "app_workspace" / "users" / "user_ann"));
}

// Reads of a signed-up user who never wrote anything answer as an empty workspace (or 404 for a
// named thing) and leave no folder and no database behind; the first write makes both.
TEST(UserStorageTest, ReadsOfAUserWithoutADatabaseMakeNothing) {
  BackendOptions o;
  o.config_yaml = testing_support::test_config_yaml();
  Backend b(o);
  testing_support::new_account(b, "root@example.com");
  auto [ann, key] = testing_support::new_account(b, "ann@example.com");
  const fs::path ann_dir = b.dir() / "storage" / "app_workspace" / "users" / ("user_" + key);
  ASSERT_FALSE(fs::exists(ann_dir));

  struct Read {
    std::string path;
    int status;
    bool empty_list;  // the answer is []
  };
  const std::vector<Read> reads = {
      {"/workspace/lists", 200, true},
      {"/workspace/lists?archived=true", 200, true},
      {"/workspace/projects", 200, true},
      {"/workspace/tasks", 200, true},
      {"/workspace/tasks?list_id=l1", 200, true},
      {"/workspace/notes", 200, true},
      {"/workspace/reminders", 200, true},
      {"/workspace/calendar-events", 200, true},
      {"/workspace/categories", 200, true},
      {"/workspace/staff", 200, true},
      {"/workspace/settings", 200, true},
      {"/workspace/storage/usage", 200, false},
      {"/workspace/id-mapping/c1?resource_type=task", 404, false},
      {"/workspace/projects/p1/share", 404, false},
      {"/workspace/lists/l1/note-attachments.zip", 404, false},
      {"/files/" + key + "/list", 200, false},
      {"/files/export/" + key + "/list/l1/download.tgz", 404, false},
      {"/files/export/" + key + "/project/p1/download.zip", 404, false},
      {"/files/export/" + key + ".tgz", 200, false},
  };
  for (const auto& r : reads) {
    auto a = ann.get(r.path);
    EXPECT_EQ(a.status, r.status) << r.path << ": " << a.raw;
    if (r.empty_list) {
      EXPECT_EQ(a.body, json::array()) << r.path;
    }
    EXPECT_FALSE(fs::exists(ann_dir)) << "made by GET " << r.path;
  }
  EXPECT_EQ(ann.get("/workspace/storage/usage").body["total_bytes"], 0);

  // The first write makes the folder and its database, and the reads see what it wrote.
  auto made = ann.post("/workspace/lists", {{"name", "First"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_TRUE(fs::is_regular_file(ann_dir / "database.db"));
  auto lists = ann.get("/workspace/lists");
  ASSERT_EQ(lists.status, 200) << lists.raw;
  ASSERT_EQ(lists.body.size(), 1u) << lists.raw;
  EXPECT_EQ(lists.body[0]["name"], "First");
  ASSERT_EQ(ann.post("/workspace/tasks", {{"title", "Call"}, {"list_id", made.body["id"]}}).status, 200);
  auto tasks = ann.get("/workspace/tasks");
  ASSERT_EQ(tasks.body.size(), 1u) << tasks.raw;
  EXPECT_EQ(tasks.body[0]["title"], "Call");
}

}  // namespace
}  // namespace zom
