// The assistant routes from outside, against the built backend: the rules with the model disabled,
// and the model stage against the model stand-in (tests/peers/model_server.py): what is sent, what
// a reply does, the fall-backs, and that the wait for the model holds nothing of the user's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::workspace_assistant {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;

// Starts a real backend process with the given environment on top of the test configuration. Pass
// wait = false for a backend that is expected to stop during start-up, since it would not become
// ready.
std::unique_ptr<Backend> start_backend(std::map<std::string, std::optional<std::string>> env, bool wait = true) {
  testing_support::BackendOptions o;
  o.config_yaml = testing_support::test_config_yaml();
  o.env = std::move(env);
  o.wait_ready = wait;
  return std::make_unique<Backend>(o);
}

// Asks the server for the name, so the greeting tests compare with what this account really has
// instead of a name written into the test.
std::string username_of(const JsonCaller& c) { return c.get("/auth/profile").body["user"].value("username", ""); }

json tasks_of(const JsonCaller& c, const std::string& list_id) {
  return c.get("/workspace/tasks?list_id=" + list_id).body;
}

// Posts a multipart form with the given file name and content type. The instructions part is left
// out when empty, so the default call also covers a form without that field.
JsonAnswer upload(const JsonCaller& c, const std::string& name, const std::string& type,
                  const std::string& instructions = "") {
  auto client = c.b->client();
  // The bytes are no real PDF. The route judges by the declared content type, so a type can be
  // tried without a matching file.
  httplib::MultipartFormDataItems items = {{"file", "%PDF-1.4 nothing", name, type}};
  if (!instructions.empty()) items.push_back({"instructions", instructions, "", ""});
  return JsonCaller::answer_of(
      client->Post("/workspace/ai/process-file", {{"Authorization", "Bearer " + c.token}}, items));
}

// ---- model disabled: the fixed rules ----

class AssistantRules : public ::testing::Test {
 protected:
  // One backend and two accounts serve all tests of this class, so what a test creates is still
  // there in the next. Ann and Bea are kept apart for that reason.
  static void SetUpTestSuite() {
    // Released into a raw static pointer, which TearDownTestSuite deletes; the process thus ends
    // with the suite and not at program exit.
    backend = start_backend({{"OLLAMA_ENABLED", "false"}}).release();
    std::tie(ann, std::ignore) = testing_support::new_account(*backend, "ann@example.com");
    std::tie(bea, bea_id) = testing_support::new_account(*backend, "bea@example.com");
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }
  static JsonAnswer chat(const JsonCaller& c, const json& body) { return c.post("/workspace/ai/chat", body); }

  static inline Backend* backend = nullptr;
  static inline JsonCaller ann, bea;
  static inline std::string bea_id;
};

TEST_F(AssistantRules, GreetingListsAndTemplates) {
  auto hi = chat(bea, {{"message", "hi"}});
  ASSERT_EQ(hi.status, 200) << hi.raw;
  std::string name = username_of(bea);
  ASSERT_FALSE(name.empty());
  // Compared in full below, together with the whole body, so an extra field or a stray action
  // would fail the test too.
  std::string greeting = "Hi " + name +
                         "! I can search your workspace, create lists or projects, and set reminders. What would you "
                         "like me to do?";
  EXPECT_EQ(hi.body,
            (json{{"success", true}, {"message", greeting}, {"response", greeting}, {"actions", json::array()}}));

  // The quotes give the name and the colon starts the tasks. The blank after the colon is skipped,
  // which the exact titles further down check.
  auto made = chat(bea, {{"message", "create list \"groceries\": milk\neggs\nbread"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(made.body["message"], "I've created a list called 'groceries' with 3 tasks.");
  json action = made.body["actions"][0];
  EXPECT_EQ(action["type"], "created_list");
  EXPECT_EQ(action["name"], "groceries");
  EXPECT_EQ(action["taskCount"], 3);
  json tasks = tasks_of(bea, action["id"]);
  ASSERT_EQ(tasks.size(), 3u);
  // Collected in the order the server lists them, so the comparison checks order as well as
  // content.
  std::vector<std::string> titles;
  for (const auto& t : tasks) {
    titles.push_back(t["title"]);
    EXPECT_EQ(t["status"], "0");
    EXPECT_EQ(t["priority"], nullptr);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"milk", "eggs", "bread"}));

  // Has no "create" or "list" in it: the template's key alone sets off the rule.
  auto wedding = chat(bea, {{"message", "Help me with wedding planning please"}});
  ASSERT_EQ(wedding.status, 200) << wedding.raw;
  EXPECT_EQ(wedding.body["message"],
            "I've created a 'Wedding Planning Checklist' with 10 tasks to help you get started!");
  json w = wedding.body["actions"][0];
  EXPECT_EQ(w["name"], "Wedding Planning Checklist");
  json wtasks = tasks_of(bea, w["id"]);
  ASSERT_EQ(wtasks.size(), 10u);
  EXPECT_EQ(wtasks[0]["title"], "Set wedding date");
  EXPECT_EQ(wtasks[9]["title"], "Plan reception details");

  // Unquoted, the name runs to the end; a project by rule.
  auto sunday = chat(bea, {{"message", "make list groceries for sunday"}});
  EXPECT_EQ(sunday.body["actions"][0]["name"], "groceries for sunday");
  auto project = chat(bea, {{"message", "create project 'atlas'"}});
  EXPECT_EQ(project.body["message"], "I've created a project called 'atlas'.");

  // All of it in Bea's own workspace, none in Ann's.
  EXPECT_EQ(ann.get("/workspace/lists").body.size(), 0u);
  // Holds only as long as no earlier test has written to Ann's workspace. The tests that do so
  // come after this one.
  EXPECT_EQ(ann.get("/workspace/projects").body.size(), 0u);
}

TEST_F(AssistantRules, RemindersSearchAndRefusals) {
  // Without a project nothing is stored, and the user is told why.
  auto none = chat(ann, {{"message", "remind me to water the plants tomorrow"}});
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body["message"], "I couldn't set the reminder: create a project first.");
  // The refusal is a normal answer with status 200, so the empty actions are what shows that
  // nothing was stored.
  EXPECT_EQ(none.body["actions"], json::array());

  // The description is prose on purpose: reminders are kept in that same column, so adding one has
  // to cope with text that is not metadata.
  std::string p = ann.post("/workspace/projects", {{"name", "home"}, {"description", "notes in prose"}}).body["id"];
  auto set = chat(ann, {{"message", "remind me to water the plants tomorrow"}, {"project_id", p}});
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.body["actions"][0]["type"], "created_reminder");
  // The same message as before, now with a project: "remind me to" and "tomorrow" are both gone
  // from the title.
  EXPECT_EQ(set.body["actions"][0]["title"], "water the plants");
  // Only the start is compared, because the date after it depends on the day the test runs.
  EXPECT_NE(set.body["message"].get<std::string>().find("I've set a reminder: 'water the plants' for "),
            std::string::npos);
  // Read back through the projects route, which shows the reminders as a field of the project.
  // This proves they were stored and not merely announced.
  json reminders;
  for (const auto& row : ann.get("/workspace/projects").body)
    if (row["id"] == p) reminders = row["reminders"];
  ASSERT_EQ(reminders.size(), 1u);
  EXPECT_EQ(reminders[0]["title"], "water the plants");
  EXPECT_EQ(reminders[0]["completed"], false);

  // Structured search answers without `response`.
  ann.post("/workspace/lists", {{"name", "Ladder storage"}});
  auto found = chat(ann, {{"message", "search: ladders"}});  // "ers" goes: the term is "ladd"
  ASSERT_EQ(found.status, 200) << found.raw;
  EXPECT_FALSE(found.body.contains("response"));
  EXPECT_EQ(found.body["message"], "I found 1 items related to 'ladd'.");
  EXPECT_EQ(found.body["actions"][0]["results"][0]["name"], "Ladder storage");
  // The search word is in no name, task or note of Ann's, and the answer repeats it as the cleaned
  // term, without "search:".
  auto missing = chat(ann, {{"message", "search: kayak"}});
  EXPECT_EQ(missing.body["message"], "I couldn't find anything matching 'kayak'. Try different search terms.");

  struct Refusal {
    std::string path;
    json body;
    int status;
    std::string error;
  };
  // Blank and null are refused at different stages. Three blanks are a valid string for the schema
  // and fail after trimming with 400; null fails the schema itself with 422.
  for (const auto& c : std::vector<Refusal>{
           {"/workspace/ai/chat", {{"message", "   "}}, 400, "Message is required"},
           {"/workspace/ai/chat", {{"message", nullptr}}, 422, "Validation failed"},
           {"/workspace/ai/create-list-from-text", {{"text", " "}}, 400, "Text is required"},
       }) {
    auto a = ann.post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.error(), c.error) << c.body.dump();
  }
  // A token the server does not know gives 401. Bea's request on behalf of someone else is refused
  // with 403 instead, since her login is valid.
  JsonCaller nobody{backend, "nobody"};
  EXPECT_EQ(nobody.post("/workspace/ai/chat", {{"message", "hi"}}).status, 401);
  EXPECT_EQ(bea.as("someone-else").post("/workspace/ai/chat", {{"message", "hi"}}).status, 403);
}

TEST_F(AssistantRules, ListsFromTextAndFiles) {
  // Ten lines more than a list may take. The name comes from the first line without its dash, and
  // both the reported count and the stored rows must stop at 50.
  std::string sixty;
  for (int i = 1; i <= 60; ++i) sixty += "- task number " + std::to_string(i) + "\n";
  auto text = bea.post("/workspace/ai/create-list-from-text", {{"text", sixty}});
  ASSERT_EQ(text.status, 200) << text.raw;
  EXPECT_EQ(text.body["message"], "Created list 'task number 1' with 50 tasks");
  EXPECT_EQ(text.body["list"]["taskCount"], 50);
  EXPECT_EQ(tasks_of(bea, text.body["list"]["id"]).size(), 50u);

  auto plain = upload(bea, "notes.txt", "text/plain");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.error(), "File type text/plain not supported. Please upload PDF or image files.");

  // Has neither an extension nor instructions, so it checks both defaults at once: the fixed list
  // name and the single review task.
  auto nameless = upload(bea, "scan", "application/pdf");
  ASSERT_EQ(nameless.status, 200) << nameless.raw;
  EXPECT_EQ(nameless.body["message"], "Processed scan and created list 'Imported List'");
  json only = tasks_of(bea, nameless.body["list"]["id"]);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["title"], "Review imported content");

  // The instructions take precedence over the file name. "Shopping" names the list and also counts
  // as a task, so with soap and rice there are 3.
  auto guided = upload(bea, "receipt.v2.png", "image/png", "Shopping\n- soap\n- rice");
  ASSERT_EQ(guided.status, 200) << guided.raw;
  EXPECT_EQ(guided.body["list"]["name"], "Shopping");
  EXPECT_EQ(guided.body["list"]["taskCount"], 3);
}

// ---- the model stand-in ----

// The stand-in on a free port, scripted by a JSON file the test may rewrite between requests.
class ModelPeer {
 public:
  explicit ModelPeer(const json& script) : port_(testing_support::free_port()) {
    write(script);
    fs::path exe = fs::read_symlink("/proc/self/exe");
    fs::path peer = exe.parent_path().parent_path().parent_path() / "tests" / "peers" / "model_server.py";
    if (const char* src = std::getenv("TESSARYN_SOURCE_DIR")) peer = fs::path(src) / "tests/peers/model_server.py";
    proc_ = std::make_unique<testing_support::Process>(
        std::vector<std::string>{"/usr/bin/python3", peer.string(), std::to_string(port_),
                                 (dir_ / "script.json").string(), (dir_ / "requests.log").string()},
        std::map<std::string, std::optional<std::string>>{}, dir_.path(), dir_ / "peer.log");
    // Waits until the port accepts connections, at most 100 times 50 ms, or about 5 seconds. After
    // that it goes on without failing, and the test's own checks show the problem.
    for (int i = 0; i < 100 && !testing_support::port_open(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void write(const json& script) { testing_support::write_file(dir_ / "script.json", script.dump()); }
  // Ends in "/" on purpose: the backend has to remove it before it adds its own path.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // One logged line is one request, so the size of the result is the number of calls so far. A
  // line still being written parses to a discarded value instead of throwing, and is counted all
  // the same.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

 private:
  testing_support::TempDir dir_;
  int port_;
  std::unique_ptr<testing_support::Process> proc_;
};

// A script that gives the same answer to every request. The delay is in seconds, and a status
// other than 200 plays a failing server.
json reply(const std::string& text, double delay = 0, int status = 200) {
  return {{"default", {{"reply", text}, {"delay", delay}, {"status", status}}}};
}

TEST(AssistantModel, SendsTheRequestAndActsOnReplies) {
  ModelPeer peer(reply("Paris is lovely in spring. Want me to create list of sights?"));
  auto backend = start_backend({{"OLLAMA_API_URL", peer.url()}, {"OLLAMA_MODEL", "tiny-test"}});
  auto [ann, ann_id] = testing_support::new_account(*backend, "ann@example.com");

  // A reply without an intent is answered as it is; nothing is created, whatever the message says.
  peer.write(reply("Paris is lovely in spring."));
  auto plain = ann.post("/workspace/ai/chat", {{"message", "create list \"trip\": louvre"}, {"project_id", "P"}});
  ASSERT_EQ(plain.status, 200) << plain.raw;
  EXPECT_EQ(plain.body["message"], "Paris is lovely in spring.");
  EXPECT_EQ(plain.body["response"], "Paris is lovely in spring.");
  EXPECT_EQ(plain.body["actions"], json::array());
  EXPECT_EQ(ann.get("/workspace/lists").body.size(), 0u);

  // One chat must lead to exactly one request; the checks below then take that request apart field
  // by field.
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 1u);
  const json& r = sent[0];
  EXPECT_EQ(r["model"], "tiny-test");
  EXPECT_EQ(r["stream"], false);
  EXPECT_EQ(r["options"], (json{{"temperature", 0.7}, {"top_p", 0.9}}));
  ASSERT_EQ(r["messages"].size(), 2u);
  EXPECT_EQ(r["messages"][0]["role"], "system");
  EXPECT_EQ(r["messages"][0]["content"],
            "You are a helpful AI assistant integrated into the ZOM workspace platform.\nYou can help users:\n"
            "- Create lists and projects\n- Set reminders\n- Find information in their workspace\n"
            "- Process files and text\n\nWhen users ask you to create something, respond naturally and helpfully.\n"
            "Be concise and friendly. If you're creating a list, suggest a good name for it.");
  EXPECT_EQ(r["messages"][1]["role"], "user");
  // The project id from the body reaches the model as a sentence after the user's text, not as a
  // field of the request.
  EXPECT_EQ(r["messages"][1]["content"], "create list \"trip\": louvre\n\nContext: User is working in project P");

  // A reply with an intent acts on it: a task lands in the inbox, made once.
  peer.write(reply("Sure, I'll add a task for that."));
  auto t1 = ann.post("/workspace/ai/chat", {{"message", "please add a task buy stamps"}});
  auto t2 = ann.post("/workspace/ai/chat", {{"message", "todo: call mum"}});
  ASSERT_EQ(t1.status, 200) << t1.raw;
  // The title comes from the user's message and not from the reply, which is the same for both
  // chats. The equal list ids show that the second task found the inbox the first one made.
  json a1 = t1.body["actions"][0], a2 = t2.body["actions"][0];
  EXPECT_EQ(a1["type"], "created_task");
  EXPECT_EQ(a1["title"], "buy stamps");
  EXPECT_EQ(a1["listName"], "Wendrin's Tasks");
  EXPECT_EQ(a1["listId"], a2["listId"]);
  // The inbox is the only list: the message about the trip further up made none, since the model
  // had answered it.
  EXPECT_EQ(ann.get("/workspace/lists").body.size(), 1u);

  // The greeting replaces a model reply.
  auto hi = ann.post("/workspace/ai/chat", {{"message", "hello"}});
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(hi.body["message"].get<std::string>().rfind("Hi " + username_of(ann) + "!", 0), 0u);
}

TEST(AssistantModel, FailuresFallBackToTheRules) {
  ModelPeer peer(reply("boom", 0, 500));
  // One second, so that the delayed reply below goes past the limit without making the test slow.
  auto slow = start_backend({{"OLLAMA_API_URL", peer.url()}, {"OLLAMA_TIMEOUT", "1"}});
  auto [ann, ann_id] = testing_support::new_account(*slow, "ann@example.com");
  // The answer of the fixed rules to "wedding planning". Each kind of failure has to end in
  // exactly this text.
  const std::string wedding = "I've created a 'Wedding Planning Checklist' with 10 tasks to help you get started!";

  // Status 500.
  auto failed = ann.post("/workspace/ai/chat", {{"message", "wedding planning"}});
  ASSERT_EQ(failed.status, 200) << failed.raw;
  EXPECT_EQ(failed.body["message"], wedding);

  // A delay past OLLAMA_TIMEOUT.
  peer.write(reply("Too late to matter, create list \"late\"", 2.5));
  auto start = std::chrono::steady_clock::now();
  auto timed_out = ann.post("/workspace/ai/chat", {{"message", "wedding planning"}});
  EXPECT_EQ(timed_out.body["message"], wedding);
  // The model would answer after 2.5 seconds, so a chat that finishes within 2.4 cannot have
  // waited for it. The time limit is 1 second, which leaves 1.4 for the rest of the work.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));

  // Nothing listening.
  auto refused =
      start_backend({{"OLLAMA_API_URL", "http://127.0.0.1:" + std::to_string(testing_support::free_port())}});
  auto [bea, bea_id] = testing_support::new_account(*refused, "bea@example.com");
  auto fallback = bea.post("/workspace/ai/chat", {{"message", "wedding planning"}});
  EXPECT_EQ(fallback.body["message"], wedding);

  // The model's failures are logged, never answered.
  EXPECT_EQ(failed.raw.find("boom"), std::string::npos);
  // The line may reach the log file a little after the answer reaches the test, so it is waited
  // for and not looked up once.
  auto logged = [](const Backend& b, const std::string& line) {
    return testing_support::wait_until([&] { return b.log().find(line) != std::string::npos; });
  };
  EXPECT_TRUE(logged(*slow, "Ollama API error: 500")) << slow->log();
  EXPECT_TRUE(logged(*slow, "Ollama API timeout - falling back to rule-based logic")) << slow->log();
  EXPECT_TRUE(logged(*refused, "Ollama not available - falling back to rule-based logic")) << refused->log();
}

TEST(AssistantModel, TheWaitHoldsNothingOfTheUser) {
  // Three seconds are long enough for a second request to be made and answered while the chat
  // still waits.
  ModelPeer peer(reply("I made a new list \"slow\" for you", 3));
  auto backend = start_backend({{"OLLAMA_API_URL", peer.url()}});
  auto [ann, ann_id] = testing_support::new_account(*backend, "ann@example.com");
  std::string list = ann.post("/workspace/lists", {{"name", "inbox"}}).body["id"];

  // Counted before the chat starts; a higher number then means that this chat has reached the
  // model.
  const size_t asked = peer.requests().size();
  // std::launch::async forces a thread of its own. A deferred call would not start before get(),
  // and the wait below would run out.
  auto waiting = std::async(std::launch::async, [&] {
    return ann.post("/workspace/ai/chat", {{"message", "make me a list"}});
  });
  // The chat is with the model (which answers in 3 s) before the other call is made.
  ASSERT_TRUE(testing_support::wait_until([&] { return peer.requests().size() > asked; }));
  auto start = std::chrono::steady_clock::now();
  auto task = ann.post("/workspace/tasks", {{"title", "meanwhile"}, {"list_id", list}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(task.status, 200) << task.raw;
  EXPECT_LT(took, std::chrono::milliseconds(2000));  // a blocked call would wait ~2.5 s
  // A wait of zero seconds only asks for the state. The chat being unfinished proves that the task
  // was written during the wait for the model, and not after it.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still waiting

  auto done = waiting.get();
  ASSERT_EQ(done.status, 200) << done.raw;
  // The message gives no name, so "slow" can come only from the reply: the list was made once the
  // model had answered.
  EXPECT_EQ(done.body["actions"][0]["name"], "slow");
}

TEST(AssistantModel, BadTimeoutStopsStartUp) {
  // Three ways to be no positive number of seconds: not a number at all, below zero, and "nan",
  // which number parsers commonly accept but which is not greater than zero.
  for (const char* bad : {"soon", "-1", "nan"}) {
    auto b = start_backend({{"OLLAMA_TIMEOUT", bad}}, false);
    // The process has to end by itself with a non-zero code, and its log has to name the variable,
    // so that whoever runs it can see what to correct.
    EXPECT_NE(b->process().wait(std::chrono::seconds(20)), 0) << bad;
    EXPECT_NE(b->log().find("OLLAMA_TIMEOUT"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace zom::workspace_assistant
