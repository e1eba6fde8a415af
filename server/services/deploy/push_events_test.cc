// Push events: file name from the folder path's digest, replace on push, mark deployed.
#include "services/deploy/push_events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;

TEST(PushEventsTest, OneFilePerFolderNamedAfterItsDigest) {
  // printf '%s' '/home/me/app' | sha256sum
  EXPECT_EQ(push_event_key("/home/me/app"), "fd865ce82eb8c9db");
  EXPECT_EQ(push_event_key(""), "e3b0c44298fc1c14");
  // The path is taken exactly as given: a trailing slash is another folder.
  EXPECT_NE(push_event_key("/home/me/app/"), push_event_key("/home/me/app"));

  testing_support::TempDir tmp;
  EXPECT_EQ(push_event_file(tmp.path(), "/home/me/app"), tmp.path() / "push-events" / "fd865ce82eb8c9db.json");
}

TEST(PushEventsTest, WriteReplaceAndMarkDeployed) {
  testing_support::TempDir tmp;
  const std::string folder = "/home/me/my app";
  EXPECT_FALSE(read_push_event(tmp.path(), folder));
  EXPECT_FALSE(mark_push_event_deployed(tmp.path(), folder)) << "no event, nothing marked";
  EXPECT_FALSE(fs::exists(push_event_file(tmp.path(), folder)));

  write_push_event(tmp.path(), {folder, "abc1234", "main", "first", "ann"});
  auto second = write_push_event(tmp.path(), {folder, "def5678", "main", "second", "bob"});
  auto event = read_push_event(tmp.path(), folder);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, second) << "a new push replaces the event";
  std::vector<std::string> keys;
  for (auto it = event->begin(); it != event->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"project_folder", "commit", "branch", "message", "pusher", "pushed_at",
                                            "deployed"}));
  std::string at = (*event)["pushed_at"];
  EXPECT_EQ(at.size(), 27u) << at;  // 2026-01-02T03:04:05.123456Z
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ((*event)["deployed"], false);

  EXPECT_TRUE(mark_push_event_deployed(tmp.path(), folder));
  EXPECT_EQ((*read_push_event(tmp.path(), folder))["deployed"], true);
  EXPECT_EQ((*read_push_event(tmp.path(), folder))["commit"], "def5678");
  // Written whole with an indent of 2.
  EXPECT_NE(testing_support::read_file(push_event_file(tmp.path(), folder)).find("\n  \"commit\": \"def5678\""),
            std::string::npos);

  // An unreadable file is no event, and marking it changes nothing.
  testing_support::write_file(push_event_file(tmp.path(), "/other"), "{not json");
  EXPECT_FALSE(read_push_event(tmp.path(), "/other"));
  EXPECT_FALSE(mark_push_event_deployed(tmp.path(), "/other"));
  EXPECT_EQ(testing_support::read_file(push_event_file(tmp.path(), "/other")), "{not json");
  // The next push replaces it and keeps the damaged file aside.
  write_push_event(tmp.path(), {"/other", "abc1234", "main", "m", "ann"});
  EXPECT_EQ((*read_push_event(tmp.path(), "/other"))["commit"], "abc1234");
  int kept = 0;
  for (const auto& f : fs::directory_iterator(tmp.path() / "push-events")) {
    std::string name = f.path().filename().string();
    if (name.rfind(push_event_key("/other") + ".json.unreadable-", 0) == 0) {
      ++kept;
      EXPECT_EQ(testing_support::read_file(f.path()), "{not json");
    }
  }
  EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace zom::deploy
