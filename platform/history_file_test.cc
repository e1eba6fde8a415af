// The capped history file: newest first, capped, the same bytes as the state-file writer makes of the
// array, one lock for every change of the file, damaged files read as empty and told.
#include "platform/history_file.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace zom::state_file {
namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;
using testing_support::read_file;
using testing_support::write_file;

json row(const std::string& id, int n = 0) { return {{"id", id}, {"n", n}}; }
auto same_id(const std::string& id) {
  return [id](const json& r) { return r.is_object() && r.value("id", "") == id; };
}
std::vector<std::string> ids(const json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value("id", ""));
  return out;
}

TEST(HistoryFile, NewestFirstCappedAndWrittenAsTheStateFileWriterWritesTheArray) {
  testing_support::TempDir tmp;
  HistoryFile h(tmp / "data" / "history.json", {.max = 3, .write = {.secret = true}});
  EXPECT_EQ(h.rows(), json::array());
  for (const char* id : {"a", "b", "c", "d"}) h.put_first(row(id), same_id(id));
  EXPECT_EQ(ids(h.rows()), (std::vector<std::string>{"d", "c", "b"}));
  h.put_first(row("b", 2), same_id("b"));
  EXPECT_EQ(ids(h.rows()), (std::vector<std::string>{"b", "d", "c"}));
  EXPECT_EQ(h.rows()[0]["n"], 2);
  h.put_first(row("d", 3));  // nothing replaced: the same identity twice
  EXPECT_EQ(ids(h.rows()), (std::vector<std::string>{"d", "b", "d"}));

  // The file is byte for byte what state_file::write makes of the same array with the same options.
  const std::string text = read_file(h.file());
  write(tmp / "reference.json", h.rows(), {.secret = true});
  EXPECT_EQ(text, read_file(tmp / "reference.json"));
  EXPECT_EQ(file_mode(h.file()), 0600);
}

TEST(HistoryFile, ChangesTheFirstRowOfferedOrLeavesTheFileAlone) {
  testing_support::TempDir tmp;
  HistoryFile h(tmp / "history.json", {.max = 10});
  for (const char* id : {"a", "b", "a"}) h.put_first(row(id));
  const std::string before = read_file(h.file());
  EXPECT_FALSE(h.change_first([](json& r) { return r["id"] == "none"; }));
  EXPECT_EQ(read_file(h.file()), before);
  EXPECT_TRUE(h.change_first([](json& r) {
    if (r["id"] != "a") return false;
    r["n"] = 7;
    return true;
  }));
  json rows = h.rows();
  EXPECT_EQ(rows[0]["n"], 7);  // the newest "a" only
  EXPECT_EQ(rows[2]["n"], 0);

  EXPECT_FALSE(h.put_first_unless(row("b", 9), same_id("b")));
  EXPECT_TRUE(h.put_first_unless(row("c"), same_id("c")));
  EXPECT_EQ(ids(h.rows()), (std::vector<std::string>{"c", "a", "b", "a"}));
  EXPECT_EQ(h.rows()[2]["n"], 0);

  // Removing keeps the order of the others and writes even when nothing went.
  EXPECT_EQ(h.remove(same_id("a")), 2u);
  EXPECT_EQ(ids(h.rows()), (std::vector<std::string>{"c", "b"}));
  fs::remove(h.file());
  EXPECT_EQ(h.remove(same_id("a")), 0u);
  EXPECT_EQ(read_file(h.file()), "[]");
  // A file that cannot be written throws, and nothing is counted as gone.
  HistoryFile blocked(tmp / "history.json" / "below-a-file.json", {.max = 10});
  EXPECT_THROW(blocked.remove(same_id("a")), std::runtime_error);
}

TEST(HistoryFile, DamagedFilesReadAsNoRowsAndAreToldOrKeptAside) {
  testing_support::TempDir tmp;
  std::vector<std::string> told;
  HistoryFile h(
      tmp / "history.json",
      {.max = 5, .write = {.keep_unreadable = true}, .unreadable = [&](const std::string& e) { told.push_back(e); }});
  write_file(h.file(), R"({"id":"an object, no list"})");
  EXPECT_EQ(h.rows(), json::array());
  EXPECT_TRUE(told.empty()) << "a readable file of another shape is no damage";
  write_file(h.file(), "[not json");
  EXPECT_EQ(h.rows(), json::array());
  EXPECT_EQ(told.size(), 1u);
  h.put_first(row("fresh"));
  EXPECT_EQ(ids(h.rows()), std::vector<std::string>{"fresh"});
  int kept = 0;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().find(".unreadable-") != std::string::npos) ++kept;
  EXPECT_EQ(kept, 1);
}

// Writers on many threads through one object: every row arrives, none lost to another's write.
TEST(HistoryFile, ConcurrentChangesThroughOneObjectLoseNothing) {
  testing_support::TempDir tmp;
  HistoryFile h(tmp / "history.json", {.max = 1000});
  constexpr int kThreads = 8, kRows = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        h.put_first(row(id), same_id(id));
        h.change_first([&](json& r) {
          if (r["id"] != id) return false;
          r["n"] = 1;
          return true;
        });
      }
    });
  for (auto& t : threads) t.join();
  json rows = h.rows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kRows));
  std::set<std::string> seen;
  for (const auto& r : rows) {
    seen.insert(r["id"].get<std::string>());
    EXPECT_EQ(r["n"], 1) << r["id"];
  }
  EXPECT_EQ(seen.size(), rows.size());
}

// One capped list per key, oldest first: the cap of one key leaves the others alone, the row that was
// last is answered, and the bytes are what the state-file writer makes of the object.
TEST(KeyedHistoryFile, EachKeyOldestFirstCappedOnItsOwn) {
  testing_support::TempDir tmp;
  KeyedHistoryFile h(tmp / "keyed.json", {.max = 2, .write = {.keep_unreadable = true}});
  EXPECT_EQ(h.rows("a"), json::array());
  EXPECT_TRUE(h.append("a", row("a1")).is_null());
  EXPECT_EQ(h.append("b", row("b1")), json());
  EXPECT_EQ(h.append("a", row("a2")), row("a1"));
  EXPECT_EQ(h.append("a", row("a3")), row("a2"));
  EXPECT_EQ(ids(h.rows("a")), (std::vector<std::string>{"a2", "a3"}));
  EXPECT_EQ(ids(h.rows("b")), std::vector<std::string>{"b1"});
  const std::string text = read_file(h.file());
  write(tmp / "reference.json", json{{"a", json::array({row("a2"), row("a3")})}, {"b", json::array({row("b1")})}}, {});
  EXPECT_EQ(text, read_file(tmp / "reference.json"));

  // A key that holds no list, and a file of another shape, start empty; a damaged file is kept aside.
  write_file(h.file(), R"({"a": "no list", "b": [1]})");
  EXPECT_EQ(h.rows("a"), json::array());
  EXPECT_TRUE(h.append("a", row("x")).is_null());
  EXPECT_EQ(read_file(h.file()), json::parse(R"({"a": [{"id": "x", "n": 0}], "b": [1]})").dump(2));
  write_file(h.file(), "[1, 2]");
  EXPECT_EQ(h.rows("0"), json::array());
  h.append("c", row("c1"));
  EXPECT_EQ(json::parse(read_file(h.file())), (json{{"c", json::array({row("c1")})}}));
  write_file(h.file(), "{broken");
  EXPECT_EQ(h.rows("c"), json::array());
  h.append("c", row("c2"));
  EXPECT_EQ(ids(h.rows("c")), std::vector<std::string>{"c2"});
  int kept = 0;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().find("keyed.json.unreadable-") != std::string::npos) ++kept;
  EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace zom::state_file
