// The workspace routes from outside, against the built backend: the user-key rule, client ids,
// priorities and manual order, referential checks, list deletion with its files, the attachment zip
// and the storage use of projects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "features/workspace/workspace_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::workspace {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Answer = testing_support::JsonAnswer;
using Caller = testing_support::JsonCaller;
using testing_support::Backend;

// The configuration key `robot` (role agent) calls the workspace routes without an account.
const std::string kConfig =
    testing_support::TestConfig{
        .api_keys = {{"robot", "ck_workspace_robot_0123456789", "agent", {"can_query", "can_execute"}}}}
        .yaml();

// An answer that is not a JSON object is given back raw, so a failed comparison shows what the
// server really sent.
std::string error_of(const Answer& a) { return a.body.is_object() ? a.body.value("error", "") : a.raw; }

// The tests share one backend and three accounts, so rows left by one test are seen by the next.
// Some checks count the whole workspace of an account, for example Bea's seven tasks or Cai's
// tasks in the streaming test; a new test that leaves rows behind can break them.
class Workspace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::BackendOptions o;
    o.config_yaml = kConfig;
    backend = new Backend(o);
    // The account id (the per-user key) is the token's user_id claim.
    auto person = [](const std::string& email) { return testing_support::new_account(*backend, email); };
    // The tie assigns through the pointers, so the Caller objects must exist before this runs.
    std::tie(*admin, admin_id) = person("admin@example.com");  // the first account is the administrator
    std::tie(*bea, bea_id) = person("bea@example.com");
    std::tie(*cai, cai_id) = person("cai@example.com");
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }

  static fs::path user_dir(const std::string& key) { return workspace_testing::user_dir(*backend, key); }
  // Writes a file into a user's folder; gives its file address.
  static std::string stored_file(const std::string& key, const std::string& rel, const std::string& bytes) {
    return workspace_testing::stored_file(*backend, key, rel, bytes);
  }
  // The ASSERT macros need a function returning void, so a failed creation is recorded with EXPECT
  // and the calling test goes on.
  static std::string new_list(const Caller& c, const json& body) {
    auto a = c.post("/workspace/lists", body);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("id", "");
  }
  static std::string new_project(const Caller& c, const json& body) {
    auto a = c.post("/workspace/projects", body);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.value("id", "");
  }

  static Backend* backend;
  static std::unique_ptr<Caller> admin, bea, cai;
  static std::string admin_id, bea_id, cai_id;
};

Backend* Workspace::backend = nullptr;
// Starts as an empty Caller rather than a null pointer, because SetUpTestSuite fills it by
// assignment.
std::unique_ptr<Caller> Workspace::admin = std::make_unique<Caller>();
std::unique_ptr<Caller> Workspace::bea = std::make_unique<Caller>();
std::unique_ptr<Caller> Workspace::cai = std::make_unique<Caller>();
std::string Workspace::admin_id, Workspace::bea_id, Workspace::cai_id;

TEST_F(Workspace, UserKeyDecidesWhoseWorkspace) {
  std::string mine = new_list(*bea, {{"name", "bea's own"}});

  // Reading and writing are both tried, so a guard on one method alone would not pass.
  for (const char* method : {"GET", "POST"}) {
    auto a = bea->as(cai_id).call(method, "/workspace/lists", json{{"name", "sneaky"}});
    EXPECT_EQ(a.status, 403) << method;
    EXPECT_EQ(error_of(a), "Cannot access another user's workspace") << method;
  }
  auto own = bea->as(bea_id).get("/workspace/lists");
  ASSERT_EQ(own.status, 200);
  // Exactly one list also shows that the refused POST did not fall back to creating "sneaky" in
  // Bea's own workspace.
  ASSERT_EQ(own.body.size(), 1u);
  EXPECT_EQ(own.body[0]["id"], mine);

  // The administrator works on Bea's workspace; a key with "/" is refused like another user's.
  auto seen = admin->as(bea_id).get("/workspace/lists");
  ASSERT_EQ(seen.status, 200);
  ASSERT_EQ(seen.body.size(), 1u);
  EXPECT_EQ(seen.body[0]["name"], "bea's own");
  EXPECT_EQ(admin->as("../" + bea_id).get("/workspace/lists").status, 403);
  // Working in Bea's workspace leaves the administrator's own one empty. This holds as long as no
  // earlier test makes a list as administrator.
  EXPECT_EQ(admin->get("/workspace/lists").body.size(), 0u);

  // A key of the configuration file has no user id: it works in the default user's workspace and
  // may not name another.
  Caller robot{backend, "ck_workspace_robot_0123456789"};
  EXPECT_EQ(robot.post("/workspace/lists", {{"name", "robot list"}}).status, 200);
  // The database in the demo_user folder shows where the robot's request without a user key ended
  // up.
  EXPECT_TRUE(fs::exists(user_dir("demo_user") / "database.db"));
  EXPECT_EQ(robot.as(bea_id).get("/workspace/lists").status, 403);

  // No credentials at all.
  auto anon = Caller{backend, "not-a-token"}.get("/workspace/lists");
  EXPECT_EQ(anon.status, 401);
  // Bea's account is used again by later tests, so the list is taken away.
  bea->del("/workspace/lists/" + mine);
}

TEST_F(Workspace, IdMappingNormalisesAndResolves) {
  auto m =
      bea->post("/workspace/id-mapping", {{"resource_type", "Tasks"}, {"client_id", " c1 "}, {"server_id", " s1 "}});
  ASSERT_EQ(m.status, 200) << m.raw;
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(m.body,
            (json{{"success", true}, {"data", {{"resource_type", "task"}, {"client_id", "c1"}, {"server_id", "s1"}}}}));
  // A mapping belongs to its resource type: c1 is known as a task and unknown as a note.
  auto got = bea->get("/workspace/id-mapping/c1?resource_type=task");
  EXPECT_EQ(got.body["data"]["server_id"], "s1");
  EXPECT_EQ(bea->get("/workspace/id-mapping/c1?resource_type=note").status, 404);

  struct Bad {
    json body;
    int status;
    std::string error;
  };
  // The cases fall into two groups. An unsupported or empty type and an id of blanks come back as
  // 400 with their own message. A control character, 256 characters or a null are stopped by
  // validation as 422. The id of two spaces shows the border between them: it passes validation
  // and is found empty only after trimming.
  for (const auto& c : std::vector<Bad>{
           {{{"resource_type", "category"}, {"client_id", "a"}, {"server_id", "b"}},
            400,
            "Unsupported resource type: category"},
           {{{"resource_type", ""}, {"client_id", "a"}, {"server_id", "b"}}, 400, "resource_type is required"},
           {{{"resource_type", "task"}, {"client_id", "  "}, {"server_id", "b"}},
            400,
            "client_id and server_id are required"},
           {{{"resource_type", "task"}, {"client_id", "a\nb"}, {"server_id", "b"}}, 422, "Validation failed"},
           {{{"resource_type", "task"}, {"client_id", std::string(256, 'x')}, {"server_id", "b"}},
            422,
            "Validation failed"},
           {{{"resource_type", "task"}, {"client_id", nullptr}, {"server_id", "b"}}, 422, "Validation failed"},
       }) {
    auto a = bea->post("/workspace/id-mapping", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(a), c.error) << c.body.dump();
  }

  // A list's client id mapped under type project serves task creation, category listing and reorder.
  std::string list = new_list(*bea, {{"name", "mapped"}});
  // The plural "projects" is accepted here as well, and the server id is that of an ordinary list,
  // not of a project.
  ASSERT_EQ(
      bea->post("/workspace/id-mapping", {{"resource_type", "projects"}, {"client_id", "local-7"}, {"server_id", list}})
          .status,
      200);
  auto task = bea->post("/workspace/tasks", {{"list_id", "local-7"}, {"title", "via client id"}});
  ASSERT_EQ(task.status, 200) << task.raw;
  // The task holds the server's id of the list, not the "local-7" it was created with. Rows stored
  // under the client id would be missed by queries that use the server's id.
  EXPECT_EQ(task.body["list_id"], list);
  // The category is created under the server's id and then listed under the client id, so the
  // listing has to resolve its query parameter.
  ASSERT_EQ(bea->post("/workspace/categories", {{"list_id", list}, {"name", "c"}}).status, 200);
  auto cats = bea->get("/workspace/categories?list_id=local-7");
  ASSERT_EQ(cats.body.size(), 1u);
  EXPECT_EQ(cats.body[0]["list_id"], list);
  // The braces build an array of sections with one object in it, whose task_ids is again an array
  // of one. Leaving out a pair would turn the array into a plain object.
  auto re = bea->post("/workspace/lists/local-7/tasks/reorder", {{"sections", {{{"task_ids", {task.body["id"]}}}}}});
  EXPECT_EQ(re.status, 200) << re.raw;
  EXPECT_EQ(re.body["updated"], true);
  bea->del("/workspace/lists/" + list);
}

// Each record kind is found for update and delete by the id in its path: the server's id or a client
// id mapped to it (categories and staff, whose ids take no part in the mapping, by their own id);
// one that names no row, or a row of the other list-table kind, is 404 "<Kind> not found"; a deleted
// row is gone.
TEST_F(Workspace, RecordsAreFoundByTheirPathIdForUpdateAndDelete) {
  // This list is the home of the task and the category made in the loop, so it has to outlive them
  // and is deleted last.
  std::string home = new_list(*bea, {{"name", "home of records"}});
  // The project and the list below serve as foreign ids: a real row of the shared table, but of
  // the kind that the other route must not find.
  std::string other_project = new_project(*bea, {{"name", "a project"}});
  std::string other_list = new_list(*bea, {{"name", "a list"}});
  // The member called field is the one changed by the update, and name is the word expected in
  // messages. An empty mapped_as means that the kind is addressed by its own id, and an empty
  // foreign_id that there is no row of a sister kind to try.
  struct Kind {
    std::string path;
    json create;
    std::string field, name, mapped_as, foreign_id;
  } kinds[] = {
      {"/workspace/tasks", {{"list_id", home}, {"title", "t"}}, "title", "Task", "task", ""},
      {"/workspace/notes", {{"title", "n"}, {"content", "c"}}, "title", "Note", "note", ""},
      {"/workspace/reminders", {{"title", "r"}, {"remind_date", "2026-02-01"}}, "title", "Reminder", "reminder", ""},
      {"/workspace/calendar-events",
       {{"title", "e"}, {"event_date", "2026-02-01"}},
       "title",
       "Calendar event",
       "calendar_event",
       ""},
      {"/workspace/categories", {{"list_id", home}, {"name", "c"}}, "name", "Category", "", ""},
      {"/workspace/staff", {{"name", "s"}}, "name", "Staff", "", ""},
      {"/workspace/lists", {{"name", "l"}}, "name", "List", "list", other_project},
      {"/workspace/projects", {{"name", "p"}}, "name", "Project", "project", other_list},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path);
    auto made = bea->post(k.path, k.create);
    ASSERT_EQ(made.status, 200) << made.raw;
    std::string path_id = made.body.value("id", "");
    // From here on a mapped kind is addressed by its client id alone. A row with id "abc" is
    // reached as "client-abc", so the update and the delete succeed only if the path id is
    // resolved.
    if (!k.mapped_as.empty()) {
      path_id = "client-" + path_id;
      ASSERT_EQ(bea->post("/workspace/id-mapping",
                          {{"resource_type", k.mapped_as}, {"client_id", path_id}, {"server_id", made.body["id"]}})
                    .status,
                200);
    }
    auto changed = bea->put(k.path + "/" + path_id, {{k.field, "changed"}});
    ASSERT_EQ(changed.status, 200) << changed.raw;
    // The answer carries the server's id even when the path held the client id.
    EXPECT_EQ(changed.body["id"], made.body["id"]);
    EXPECT_EQ(changed.body[k.field], "changed");
    for (const std::string& missing : {std::string("no-such-row"), k.foreign_id}) {
      if (missing.empty()) continue;
      // Both requests are sent while the list is being built, before either answer is checked. PUT
      // and DELETE must refuse with the same status and message.
      for (const auto& a : {bea->put(k.path + "/" + missing, {{k.field, "x"}}), bea->del(k.path + "/" + missing)}) {
        EXPECT_EQ(a.status, 404) << missing << ": " << a.raw;
        EXPECT_EQ(error_of(a), k.name + " not found") << missing;
      }
    }
    auto gone = bea->del(k.path + "/" + path_id);
    ASSERT_EQ(gone.status, 200) << gone.raw;
    EXPECT_EQ(gone.body, (json{{"message", k.name + " deleted successfully"}}));
    // The same path id is used once more: a client id that was mapped to the row must not answer
    // for it after the delete.
    auto again = bea->del(k.path + "/" + path_id);
    EXPECT_EQ(again.status, 404) << again.raw;
    EXPECT_EQ(error_of(again), k.name + " not found");
  }
  // Status 200 here and on the next line proves that the refused updates and deletes in the loop
  // left both foreign rows in place.
  EXPECT_EQ(bea->del("/workspace/projects/" + other_project).status, 200);
  EXPECT_EQ(bea->del("/workspace/lists/" + other_list).status, 200);
  EXPECT_EQ(bea->del("/workspace/lists/" + home).status, 200);
}

// The task list is written as it is read, a page of rows at a time: across page boundaries every task
// comes once, in the order it was made, and the filters hold on every page.
TEST_F(Workspace, LongTaskListsAreStreamedWholeAndInOrder) {
  std::string list = new_list(*cai, {{"name", "long"}});
  std::string other = new_list(*cai, {{"name", "beside"}});
  constexpr int kTasks = 1003;  // two full pages and three rows
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) {
    // Tasks of another list between them: the pages follow the rows of the list asked for.
    if (i % 100 == 0) {
      // This runs for i = 0, 100 and so on up to 1000, which makes 11 tasks in the other list; the
      // total further down counts on that number.
      ASSERT_EQ(cai->post("/workspace/tasks", {{"list_id", other}, {"title", "x"}}).status, 200);
    }
    auto t = cai->post("/workspace/tasks", {{"list_id", list}, {"title", "t" + std::to_string(i)}});
    ASSERT_EQ(t.status, 200) << t.raw;
    // The ids are kept in the order of creation, which is the order the listing is compared with.
    ids.push_back(t.body["id"]);
  }
  auto listed = cai->get("/workspace/tasks?list_id=" + list);
  ASSERT_EQ(listed.status, 200) << listed.raw.substr(0, 300);
  // Chunked encoding shows that the answer was sent without its length being known beforehand.
  EXPECT_EQ(listed.header("Transfer-Encoding"), "chunked");
  ASSERT_TRUE(listed.body.is_array()) << listed.raw.substr(0, 300);
  ASSERT_EQ(listed.body.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // ASSERT stops at the first wrong row. With EXPECT, one row lost at a page boundary would
    // shift the rest and report hundreds of failures.
    ASSERT_EQ(listed.body[i]["id"], ids[i]) << i;
    ASSERT_EQ(listed.body[i]["title"], "t" + std::to_string(i)) << i;
    // The paging column is internal and must not appear in a task that is sent out.
    ASSERT_FALSE(listed.body[i].contains("zom_page_rowid")) << i;
  }
  auto all = cai->get("/workspace/tasks");
  ASSERT_EQ(all.status, 200);
  // 1003 tasks of the long list and 11 of the other make 1014. Tasks that an earlier test left on
  // Cai's account would break this sum.
  EXPECT_EQ(all.body.size(), ids.size() + 11);
  // The raw text is compared, because a list written piece by piece must still open and close its
  // array when there are no rows.
  auto none = cai->get("/workspace/tasks?list_id=" + new_list(*cai, {{"name", "empty"}}));
  EXPECT_EQ(none.raw, "[]");
}

TEST_F(Workspace, TaskPrioritiesOrdersAndListRules) {
  std::string list = new_list(*bea, {{"name", "chores"}});
  std::string other = new_list(*bea, {{"name", "errands"}});
  struct P {
    json sent, stored;
  };
  std::vector<std::string> ids;
  // The priority is trimmed and lower-cased before it is matched, so " MED " is stored as medium
  // and "high " as high. A word that is not known, such as "urgent", is stored as null and the
  // task is still created.
  for (const auto& p : std::vector<P>{{" MED ", "medium"}, {"high ", "high"}, {"pinned", "pin"}, {"urgent", nullptr}}) {
    auto t = bea->post("/workspace/tasks", {{"list_id", list}, {"title", "t"}, {"priority", p.sent}});
    ASSERT_EQ(t.status, 200) << t.raw;
    EXPECT_EQ(t.body["priority"], p.stored) << p.sent;
    ids.push_back(t.body["id"]);
  }
  // Orders count per list and category.
  auto orders = bea->get("/workspace/tasks?list_id=" + list);
  ASSERT_EQ(orders.body.size(), 4u);
  // The server numbers the tasks itself: the four made above got 1 to 4 in the order of creation.
  EXPECT_EQ(orders.body[0]["manual_order"], 1);
  EXPECT_EQ(orders.body[1]["manual_order"], 2);
  // The count starts again at 1 because the category differs, although the list already holds four
  // tasks. No category row "cat-b" exists, and the task is accepted all the same.
  auto cat = bea->post("/workspace/tasks", {{"list_id", list}, {"title", "x"}, {"category_id", "cat-b"}});
  EXPECT_EQ(cat.body["manual_order"], 1);
  // A category of blanks is stored as null, so the task joins the four without a category and
  // comes fifth.
  auto blank = bea->post("/workspace/tasks", {{"list_id", list}, {"title", "y"}, {"category_id", "   "}});
  EXPECT_EQ(blank.body["category_id"], nullptr);
  EXPECT_EQ(blank.body["manual_order"], 5);
  // The time is cut off the due date. This is the first task of the other list, which the move
  // further down relies on.
  auto dated = bea->post("/workspace/tasks", {{"list_id", other}, {"title", "z"}, {"due_date", "2025-03-03T10:30:00"}});
  EXPECT_EQ(dated.body["due_date"], "2025-03-03");
  EXPECT_EQ(dated.body["completed"], false);
  EXPECT_EQ(dated.body["attachments"], json::array());

  // Reordering with another list's task: 404 and no order changed; a wrong category: 400.
  auto bad = bea->post("/workspace/lists/" + list + "/tasks/reorder",
                       {{"sections", {{{"task_ids", {ids[3], ids[2], dated.body["id"]}}}}}});
  // The first two ids do belong to the list and would get new places; the third is in the other
  // list and makes the whole request fail.
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(error_of(bad), "Task " + dated.body["id"].get<std::string>() + " not found in list");
  // The first task has no category, so a section that claims it for "cat-b" is refused with 400,
  // not 404.
  auto wrong = bea->post("/workspace/lists/" + list + "/tasks/reorder",
                         {{"sections", {{{"category_id", "cat-b"}, {"task_ids", {ids[0]}}}}}});
  EXPECT_EQ(wrong.status, 400);
  auto after = bea->get("/workspace/tasks?list_id=" + list);
  // The places are still 1 to 4, so neither refused request was applied in part. The refused
  // reorder put the fourth task first, which would show here.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(after.body[i]["manual_order"], i + 1);

  // Unknown list: 400 and no row; a task moved out of every list: 400 and unchanged.
  auto unknown = bea->post("/workspace/tasks", {{"list_id", "no-such-list"}, {"title", "lost"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(error_of(unknown), "List not found: no-such-list");
  // On an update a null list_id gets past validation and is refused by the rule that a task needs
  // a list. On creation, further down, the same null is already a 422.
  auto none = bea->put("/workspace/tasks/" + ids[0], {{"list_id", nullptr}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(error_of(none), "Task must belong to a list");
  EXPECT_EQ(bea->put("/workspace/tasks/" + ids[0], {{"list_id", "nowhere"}}).status, 400);
  // A null title is a validation error, unlike the null list_id above.
  EXPECT_EQ(bea->put("/workspace/tasks/" + ids[0], {{"title", nullptr}}).status, 422);
  EXPECT_EQ(bea->put("/workspace/tasks/missing", {{"title", "x"}}).status, 404);
  auto all = bea->get("/workspace/tasks?archived=true");
  // Four tasks with priorities, the one in "cat-b", the one with a blank category and the dated
  // one make seven. Asking for archived tasks too means that a stray row could not hide behind the
  // filter.
  EXPECT_EQ(all.body.size(), 7u);
  for (const auto& t : all.body) EXPECT_NE(t["title"], "lost");

  // Moving a task to another list puts it last there; a title change keeps its place.
  auto moved = bea->put("/workspace/tasks/" + ids[0], {{"list_id", other}});
  // The other list already holds the dated task at place 1, so the moved one becomes 2.
  EXPECT_EQ(moved.body["manual_order"], 2) << moved.raw;
  auto renamed = bea->put("/workspace/tasks/" + ids[1], {{"title", "renamed"}});
  // The task keeps place 2 although the one before it has left the list: a move does not renumber
  // the tasks that stay.
  EXPECT_EQ(renamed.body["manual_order"], 2);

  // Client ids: taken → 409, control characters or too long → 422.
  auto first = bea->post("/workspace/tasks", {{"id", "client-1"}, {"list_id", list}, {"title", "a"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body["id"], "client-1");
  auto again = bea->post("/workspace/tasks", {{"id", "client-1"}, {"list_id", list}, {"title", "b"}});
  // A second creation under the same id is refused and does not overwrite the first task.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "Task with this id already exists");
  // The literal holds a real tab character followed by "here", which makes it an id with a control
  // character.
  EXPECT_EQ(bea->post("/workspace/tasks", {{"id", "tab\there"}, {"list_id", list}, {"title", "c"}}).status, 422);
  EXPECT_EQ(bea->post("/workspace/tasks", {{"id", std::string(300, 'q')}, {"list_id", list}, {"title", "c"}}).status,
            422);
  EXPECT_EQ(bea->post("/workspace/tasks", {{"list_id", nullptr}, {"title", "c"}}).status, 422);
  // The check for a taken id covers lists too: sending the id of an existing list is a conflict
  // and does not rename it.
  auto dup = bea->post("/workspace/lists", {{"id", list}, {"name", "again"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(error_of(dup), "List with this id already exists");

  bea->del("/workspace/lists/" + list);
  bea->del("/workspace/lists/" + other);
}

TEST_F(Workspace, DeletingAListTakesItsRowsFilesAndPreferences) {
  const std::string& me = bea_id;
  // The header image is named by the list row itself. The files below are reached by other ways:
  // the task's attachments, the note attachments in the preferences, and the background image
  // there.
  std::string list =
      new_list(*bea, {{"name", "trip"}, {"header_image_url", stored_file(me, "images/headers/h.png", "h")}});
  std::string task_file = stored_file(me, "attachments/pdfs/t.pdf", "t");
  std::string pref_file = stored_file(me, "attachments/other/p.bin", "p");
  std::string bg_file = stored_file(me, "images/backgrounds/bg.png", "b");
  // This address starts in Bea's folder and climbs out through ".." into Cai's. Together with the
  // plain address of Cai's file it is attached to Bea's task, and neither file may be deleted with
  // the list.
  std::string dotted = "/files/" + me + "/app_workspace/users/user_" + me + "/../user_" + cai_id + "/keep.txt";
  stored_file(cai_id, "keep.txt", "cai's");
  std::string foreign = stored_file(cai_id, "attachments/x.pdf", "cai's too");
  ASSERT_EQ(
      bea->post("/workspace/tasks", {{"list_id", list}, {"title", "t"}, {"attachments", {task_file, foreign, dotted}}})
          .status,
      200);
  ASSERT_EQ(bea->post("/workspace/categories", {{"list_id", list}, {"name", "c"}}).status, 200);
  // A note of the list (the notes routes come later: written straight into the user's database).
  auto sql =
      testing_support::run_shell("sqlite3 '" + (user_dir(me) / "database.db").string() +
                                 "' \"INSERT INTO app_workspace_notes (id, title, content, list_id, attachments, "
                                 "created_at) VALUES ('n1', 'n', 'c', '" +
                                 list + "', '[]', '2025-01-01 00:00:00.000000')\"");
  // If the insert failed, the later count of notes would be zero for the wrong reason, so its exit
  // status is checked first.
  ASSERT_EQ(sql.status, 0) << sql.out;
  // Empty text is not valid JSON and would make the parser throw, so a missing or empty settings
  // file starts as an empty object. Settings already there are kept.
  json settings = testing_support::read_file(user_dir(me) / "settings.json").empty()
                      ? json::object()
                      : json::parse(testing_support::read_file(user_dir(me) / "settings.json"));
  settings["list_prefs." + list] = {{"note_attachments", {pref_file}}, {"background_image", bg_file}};
  // The preferences of another list name the same file. The test expects the file to go with the
  // deleted list and this entry to stay.
  settings["list_prefs.other"] = {{"note_attachments", {pref_file}}};
  testing_support::write_file(user_dir(me) / "settings.json", settings.dump());

  // With a staff entry the list stays whole.
  auto staff = bea->post("/workspace/staff", {{"list_id", list}, {"name", "Sam"}});
  ASSERT_EQ(staff.status, 200) << staff.raw;
  auto refused = bea->del("/workspace/lists/" + list);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error_of(refused), "List has staff entries");
  // The task row and its file are both still there, so the refusal has to come before anything is
  // deleted, on disk as well as in the database.
  EXPECT_EQ(bea->get("/workspace/tasks?list_id=" + list).body.size(), 1u);
  EXPECT_TRUE(fs::exists(user_dir(me) / "attachments/pdfs/t.pdf"));
  // The staff entry is what blocks the delete; once it is gone, the same request goes through.
  EXPECT_EQ(bea->del("/workspace/staff/" + staff.body["id"].get<std::string>()).status, 200);

  auto gone = bea->del("/workspace/lists/" + list);
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.body["message"], "List deleted successfully");
  // Archived tasks are asked for as well, so a task that was merely archived would be noticed.
  EXPECT_EQ(bea->get("/workspace/tasks?list_id=" + list + "&archived=true").body.size(), 0u);
  EXPECT_EQ(bea->get("/workspace/categories?list_id=" + list).body.size(), 0u);
  auto notes = testing_support::run_shell("sqlite3 '" + (user_dir(me) / "database.db").string() +
                                          "' 'SELECT COUNT(*) FROM app_workspace_notes'");
  // The count covers the whole notes table of Bea's database and ends with the newline that
  // sqlite3 prints. It is zero only if earlier tests removed their notes too.
  EXPECT_EQ(notes.out, "0\n");
  for (const char* rel :
       {"images/headers/h.png", "attachments/pdfs/t.pdf", "attachments/other/p.bin", "images/backgrounds/bg.png"})
    EXPECT_FALSE(fs::exists(user_dir(me) / rel)) << rel;
  // The file behind the ".." address and the one attached by its plain address both survive in
  // Cai's folder.
  EXPECT_TRUE(fs::exists(user_dir(cai_id) / "keep.txt"));
  EXPECT_TRUE(fs::exists(user_dir(cai_id) / "attachments/x.pdf"));
  json after = json::parse(testing_support::read_file(user_dir(me) / "settings.json"));
  // The preferences entry goes with the list, while the entry of the other list stays.
  EXPECT_FALSE(after.contains("list_prefs." + list));
  EXPECT_TRUE(after.contains("list_prefs.other"));
  EXPECT_EQ(bea->del("/workspace/lists/" + list).status, 404);
}

TEST_F(Workspace, NoteAttachmentZipHasUniqueMembers) {
  const std::string& me = cai_id;
  std::string list = new_list(*cai, {{"name", "papers"}});
  json settings = json::object();
  if (fs::exists(user_dir(me) / "settings.json"))
    settings = json::parse(testing_support::read_file(user_dir(me) / "settings.json"));
  // Three forms are mixed here: a plain address, an object with a url, and an address with no file
  // behind it. The two real files share the name x.pdf but lie in different folders.
  settings["list_prefs." + list] = {
      {"note_attachments",
       {stored_file(me, "attachments/pdfs/x.pdf", "one"),
        {{"url", stored_file(me, "attachments/other/x.pdf", "two")}},
        "/files/" + me + "/app_workspace/users/user_" + me + "/attachments/missing.pdf"}}};
  // The single file named here does not exist, so this entry tests a list that has attachments on
  // paper and nothing to pack.
  settings["list_prefs.empty"] = {
      {"note_attachments", {"/files/" + me + "/app_workspace/users/user_" + me + "/nope.pdf"}}};
  testing_support::write_file(user_dir(me) / "settings.json", settings.dump());

  auto zip = cai->get("/workspace/lists/" + list + "/note-attachments.zip");
  ASSERT_EQ(zip.status, 200) << zip.raw;
  EXPECT_EQ(zip.header("Content-Type"), "application/zip");
  EXPECT_EQ(zip.header("Content-Disposition"), "attachment; filename=\"" + list + "-note-attachments.zip\"");
  testing_support::TempDir tmp;
  testing_support::write_file(tmp / "a.zip", zip.raw);
  // Python's zipfile reads the archive as an independent check. Names and contents are each sorted
  // on their own, so the order of members in the zip does not matter.
  auto names = testing_support::run_shell(
      "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "print(sorted(i.filename for i in z.infolist()), sorted(z.read(i).decode() for i in z.infolist()))' " +
      (tmp / "a.zip").string());
  // The second x.pdf is renamed to x_1.pdf so that it does not hide the first, and the missing
  // file is left out without failing the request.
  EXPECT_EQ(names.out, "['x.pdf', 'x_1.pdf'] ['one', 'two']\n");

  auto none = cai->get("/workspace/lists/empty/note-attachments.zip");
  // With nothing to pack, the answer is a 404 and not an empty archive. The list without any
  // preferences below gives the same status.
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(error_of(none), "No attachments found");
  EXPECT_EQ(cai->get("/workspace/lists/nothing-at-all/note-attachments.zip").status, 404);
}

TEST_F(Workspace, ProjectStorageUseAndLimits) {
  std::string p = new_project(*cai, {{"name", "P"}});
  // The limit is read from JSON held in the description text; 1048576 bytes are 1 MiB.
  std::string small = new_project(*cai, {{"name", "small"}, {"description", "{\"storageLimitBytes\": 1048576}"}});
  std::string zero = new_project(*cai, {{"name", "zero"}, {"description", "{\"storageLimitBytes\": 0}"}});
  // The list counts toward P through its metadata only.
  std::string list = new_list(*cai, {{"name", "L"}, {"description", json{{"projectId", p}}.dump()}});
  // This list names its project in the column alone, so the 5 bytes of its task must not be
  // counted for the small project.
  std::string by_column = new_list(*cai, {{"name", "column only"}, {"project_id", small}});
  // The size of this file is not given anywhere in the attachments, so its 1000 bytes have to come
  // from the disk.
  std::string file = stored_file(cai_id, "attachments/other/k.bin", std::string(1000, 'k'));
  ASSERT_EQ(
      cai->post("/workspace/tasks", {{"list_id", list},
                                     {"title", "a"},
                                     {"attachments", {{{"size", "2048"}}, "data:text/plain;base64,AAAAAA==", file}}})
          .status,
      200);
  // The same file is attached a second time, now as an object with a url. It must not be counted
  // twice.
  ASSERT_EQ(
      cai->post("/workspace/tasks", {{"list_id", list}, {"title", "b"}, {"attachments", {{{"url", file}}}}}).status,
      200);
  ASSERT_EQ(
      cai->post("/workspace/tasks", {{"list_id", by_column}, {"title", "c"}, {"attachments", {{{"size", 5}}}}}).status,
      200);

  auto projects = cai->get("/workspace/projects");
  ASSERT_EQ(projects.status, 200) << projects.raw;
  std::map<std::string, json> by_id;
  for (const auto& x : projects.body) by_id[x["id"]] = x;
  // The sum is 2048 from the size sent as text, 4 from the base64 data, which decodes to four
  // bytes, and 1000 from the file. Counting the file twice would give 4052.
  EXPECT_EQ(by_id[p]["storage_used_bytes"], 3052);
  // The default limit is 400 MiB: 400 times 1048576 is 419430400.
  EXPECT_EQ(by_id[p]["storage_limit_bytes"], 419430400);
  EXPECT_EQ(by_id[small]["storage_used_bytes"], 0);
  EXPECT_EQ(by_id[small]["storage_limit_bytes"], 1048576);
  // A limit of 0 counts as no limit given, so the default applies and the project is not closed to
  // files.
  EXPECT_EQ(by_id[zero]["storage_limit_bytes"], 419430400);
  EXPECT_EQ(by_id[p]["day_notes"], json::array());
  std::vector<std::string> keys;
  // The order of members can be checked because ordered_json keeps them as they came; the standard
  // nlohmann type would sort them by name.
  for (const auto& [k, v] : by_id[p].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "color", "icon", "header_image_url",
                                            "banner_image_url", "day_notes", "reminders", "is_archived",
                                            "storage_used_bytes", "storage_limit_bytes", "created_at", "updated_at"}));

  // Listing lists of P finds the one whose metadata names it; the banner goes into the metadata.
  auto lists = cai->get("/workspace/lists?project_id=" + p);
  ASSERT_EQ(lists.body.size(), 1u);
  // The project id in the answer comes from the metadata, since this list was created without the
  // column.
  EXPECT_EQ(lists.body[0]["project_id"], p);
  auto banner =
      cai->put("/workspace/projects/" + p, {{"banner_image_url", "/b.png"}, {"description", "plain words é"}});
  ASSERT_EQ(banner.status, 200) << banner.raw;
  // The description was sent as plain words, so it is wrapped into a JSON object under
  // descriptionText to make room for the banner. The exact text matters, with a space after each
  // colon and comma and the é written as an escape.
  EXPECT_EQ(banner.body["description"],
            "{\"descriptionText\": \"plain words \\u00e9\", \"banner_image_url\": \"/b.png\"}");
  EXPECT_EQ(banner.body["banner_image_url"], "/b.png");
  // An update answers fewer members than the listing, in its own order.
  keys.clear();
  for (const auto& [k, v] : banner.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "color", "is_archived", "banner_image_url",
                                            "day_notes", "reminders", "created_at", "updated_at"}));
  // A list is not found as a project, and on the next line a project is not found as a list,
  // although both rows exist in one table.
  EXPECT_EQ(cai->put("/workspace/projects/" + list, {{"name", "x"}}).status, 404);
  EXPECT_EQ(cai->put("/workspace/lists/" + p, {{"name", "x"}}).status, 404);
}

TEST_F(Workspace, DeeplyNestedBodyIsRefusedAndTheBackendLives) {
  // The brackets are balanced, so this is valid JSON 200000 levels deep, and only its depth can be
  // the reason for refusal. A parser that calls itself for each level could run out of stack on
  // it.
  std::string body = std::string(200000, '[') + std::string(200000, ']');
  auto c = backend->client();
  // The plain client sends the text as it is, without a json value being built from it first.
  auto r = c->Post("/workspace/tasks", {{"Authorization", "Bearer " + bea->token}}, body, "application/json");
  // There is no result if the connection breaks, so a backend that crashed on the body fails here.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  // A second request shows that the backend still serves after refusing the body.
  auto health = c->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// The route prefix and a bad storage limit, each on a backend of its own.
TEST(WorkspaceSettings, PrefixPlacesTheRoutes) {
  struct Case {
    std::string prefix, served, not_served;
  };
  // The prefix is normalised: "api/ws/" gains a slash in front and loses the one at the end, and
  // "/" alone means no prefix at all, which puts the tasks at "/tasks".
  for (const auto& c :
       std::vector<Case>{{"api/ws/", "/api/ws/tasks", "/workspace/tasks"}, {"/", "/tasks", "/workspace/tasks"}}) {
    testing_support::BackendOptions o;
    o.config_yaml = kConfig;
    o.env["ZOM_APP_ROUTE_PREFIX"] = c.prefix;
    Backend b(o);
    Caller robot{&b, "ck_workspace_robot_0123456789"};
    auto served = robot.get(c.served);
    EXPECT_EQ(served.status, 200) << c.prefix << ": " << served.raw;
    // The backend is new for each case, so the default user has no tasks yet.
    EXPECT_EQ(served.body, json::array());
    // The configured prefix replaces the usual one and is not served beside it.
    EXPECT_EQ(robot.get(c.not_served).status, 404) << c.prefix;
  }
}

TEST(WorkspaceSettings, BadStorageLimitStopsStartUp) {
  testing_support::BackendOptions o;
  o.config_yaml = kConfig;
  // The value is a number but not a whole one, which must be refused and not rounded.
  o.env["ZOM_PROJECT_STORAGE_LIMIT_MB"] = "12.5";
  // The backend is expected to exit, so the test must not wait for it to become ready.
  o.wait_ready = false;
  Backend b(o);
  int status = b.process().wait(std::chrono::seconds(20));
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  // The log has to name the setting, so that whoever starts the server can tell which value to
  // correct.
  EXPECT_NE(b.log().find("ZOM_PROJECT_STORAGE_LIMIT_MB"), std::string::npos) << b.log();
}

}  // namespace
}  // namespace zom::workspace
