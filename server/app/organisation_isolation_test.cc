// From outside: in self-host mode one organisation never sees, changes or deletes another's records.
// Organisation A (an administrator and a member) makes one record of every kind; every route of the
// backend's route table that takes a record id, a project, a job, a connection or a file name is then
// called by each of B's callers with A's values, and must answer exactly as it answers the same caller
// for an unknown value of the same shape; A's records read back unchanged afterwards. The route table
// is the backend's own (assembled in process from the same modules the program runs), so a new route
// with such a parameter is in this test without anyone adding it: a parameter this test cannot map to
// a value of A fails with the route's name. The MCP tools (tools/list of the running /mcp) and the
// agent tool gate get the same treatment, and the cases below name the leaks one by one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/backend.h"
#include "base/environment_testing.h"
#include "services/vek/vek_node_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;

// Text only A's records hold: no answer to anyone outside A may contain it.
const std::string kMark = "zqmarkalpha";

// ---- The route table -------------------------------------------------------------------------------

struct RouteInfo {
  std::string method, path;
  http::Scope access = http::Scope::Open;
  bool pairing = false;
  std::vector<http::Route::Segment> segments;
  std::vector<http::Field> query;
  http::SchemaPtr body;
  std::vector<http::FormPart> parts;

  std::string name() const { return method + " " + path; }
  std::vector<std::string> path_params() const {
    std::vector<std::string> out;
    for (const auto& s : segments)
      if (s.param) out.push_back(s.text);
    return out;
  }
};

// The routes of the compiled-in modules, in the order the program adds them, with what the frame adds
// between them (the /mcp answer, the administration console, the API documents).
std::vector<RouteInfo> assembled_route_table() {
  testing_support::TempDir ws;
  json config = {{"database", {{"type", "sqlite"}, {"uri", "sqlite:///" + (ws / "routes.db").string()}}},
                 {"auth", {{"secret_key", "0123456789abcdef0123456789abcdef"}}}};
  Environment settings = env_testing::settings_under(ws.path());
  settings.mode = "self-host";
  zom::Backend b;
  b.services = std::make_unique<Services>(config, Host{.paths = Paths::under(ws.path())}, settings);
  b.modules = modules::discover(modules::builtin_modules(), (ws / "root").string());
  add_module_routes(b);
  std::vector<RouteInfo> out;
  for (const auto& r : b.app.router().routes()) {
    out.push_back(RouteInfo{.method = r->method,
                            .path = r->path,
                            .access = r->access,
                            .pairing = r->takes_pairing_token,
                            .segments = r->segments,
                            .query = r->query_fields,
                            .body = r->body_schema,
                            .parts = r->form_parts});
  }
  return out;
}

// ---- Values of A and their unknown twins ---------------------------------------------------------

// A value of the same shape that names nothing: every letter and digit moved on (hexadecimal text
// stays hexadecimal), so a check of the form passes and the lookup finds nothing. Each `salt` gives
// another value, so an unknown value one call made a record under is never the unknown value of another.
std::string unknown_twin(const std::string& v, unsigned salt = 0) {
  bool hex = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f') || c == '-';
  });
  std::string out = v;
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    unsigned k = static_cast<unsigned>(salt * 7 + i);
    if (hex && c >= 'a' && c <= 'f') c = static_cast<char>('a' + (c - 'a' + 1 + k % 5) % 6);
    else if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 1 + k % 25) % 26);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 1 + k % 25) % 26);
    else if (c >= '0' && c <= '9') c = static_cast<char>('0' + (c - '0' + 1 + k % 9) % 10);
  }
  return out;
}

// The answer with every value of A (or its twin) in `subst` put back to its placeholder, and what
// changes from call to call (times, fresh ids) left out: two answers that differ after this differ
// in what they tell.
bool is_binary(const std::string& raw) {
  return std::any_of(raw.begin(), raw.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r';
  });
}

std::string normalised(const JsonAnswer& a, const std::vector<std::pair<std::string, std::string>>& subst) {
  // An archive or other file: what it is, not its bytes (which hold names and times).
  if (is_binary(a.raw)) return "<file " + a.header("Content-Type") + ">";
  std::string text = a.body.is_discarded() ? a.raw : a.body.dump();
  for (const auto& [value, placeholder] : subst) {
    if (value.size() < 3) continue;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + placeholder.size())) {
      text.replace(at, value.size(), placeholder);
    }
  }
  static const std::regex volatile_parts(
      R"re([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)?|"(duration_ms|elapsed_ms|started_at|created_at|updated_at|finished_at|timestamp|time)":\s*[0-9.]+|\b\d{10,}\b|[0-9a-f]{16,}|\d{8}T\d{6}Z(-[0-9a-f]+)?|"(lastCommit|commit|head|sha|hash)":"[0-9a-f]{7,40}")re");
  return std::regex_replace(text, volatile_parts, "<v>");
}

// What an answer tells in a failure message: its status and the start of its body.
std::string shown(const JsonAnswer& a) {
  if (is_binary(a.raw)) return std::to_string(a.status) + " <" + std::to_string(a.raw.size()) + " bytes of binary>";
  std::string body = a.raw.size() > 300 ? a.raw.substr(0, 300) + "..." : a.raw;
  return std::to_string(a.status) + " " + body;
}

// The first text (or number, as text) under any of `keys`, searched depth first.
std::string find_text(const json& j, const std::vector<std::string>& keys) {
  if (j.is_object()) {
    for (const auto& k : keys) {
      auto it = j.find(k);
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
      if (it != j.end() && it->is_number_integer()) return std::to_string(it->get<long long>());
    }
    for (const auto& [_, v] : j.items())
      if (auto t = find_text(v, keys); !t.empty()) return t;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (auto t = find_text(v, keys); !t.empty()) return t;
  }
  return "";
}

// Leaves out members that change by themselves (times, counters of use) before two reads are compared.
json without_volatile(const json& j) {
  static const std::regex volatile_key(
      R"(.*(_at|_time|timestamp|last_used|uptime|duration.*|elapsed.*|revision|etag))");
  if (j.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : j.items())
      if (!std::regex_match(k, volatile_key)) out[k] = without_volatile(v);
    return out;
  }
  if (j.is_array()) {
    json out = json::array();
    for (const auto& v : j) out.push_back(without_volatile(v));
    return out;
  }
  return j;
}

// ---- The fixture: one backend, organisations A, B and C, an administrator without any ----------

struct Caller {
  std::string name;  // "B administrator", ...
  JsonCaller c;
};

class OrganisationIsolationTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    routes = new std::vector<RouteInfo>(assembled_route_table());
    node = new vek::testing::RealNode();
    testing_support::BackendOptions o;
    o.env["TESSARYN_MODE"] = "self-host";
    o.env["VEK_BASE_URL"] = node->url();
    o.env["OLVANOR_LIBRARY_ROOT"] = node->library().string();
    o.config_yaml = testing_support::TestConfig{.roles = {testing_support::kAdminRole, testing_support::kAgentRole,
                                                          testing_support::kTechnicianRole}}
                        .yaml();
    backend = new Backend(o);
    make_accounts();
    make_records_of_a();
  }
  static void TearDownTestSuite() {
    delete backend;
    delete node;
    delete routes;
    backend = nullptr;
    node = nullptr;
    routes = nullptr;
  }

  static fs::path db_file() { return backend->dir() / "data" / "tessaryn.db"; }
  static std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
  }

  // Signs `email` up; `org_of` puts the account into that account's organisation (its own is left),
  // `admin` makes it an administrator, `no_org` leaves it in none. Then signs in.
  static JsonCaller account(const std::string& email, const std::string& org_of = "", bool admin = false,
                            bool no_org = false) {
    auto c = backend->client();
    auto r = c->Post("/auth/signup", json{{"email", email}, {"password", "Correct-Horse-42-battery"}}.dump(),
                     "application/json");
    if (!r || r->status != 200) throw std::runtime_error("sign-up of " + email + ": " + (r ? r->body : "no answer"));
    std::string user = "(SELECT id FROM users WHERE email = " + sql_text(email) + ")";
    std::string sql = "UPDATE users SET signup_approved = 1 WHERE email = " + sql_text(email) + ";";
    if (!org_of.empty()) {
      sql +=
          "UPDATE organization_members SET org_id = (SELECT m.org_id FROM organization_members m JOIN users u ON "
          "u.id = m.user_id WHERE u.email = " +
          sql_text(org_of) + "), org_role = 'member' WHERE user_id = " + user + ";";
    }
    if (no_org) sql += "UPDATE organization_members SET deleted_at = CURRENT_TIMESTAMP WHERE user_id = " + user + ";";
    if (admin) {
      sql +=
          "UPDATE users SET is_admin = 1, user_metadata = json_set(coalesce(user_metadata, '{}'), '$.role', "
          "'admin') WHERE email = " +
          sql_text(email) + ";";
    }
    testing_support::run_sqlite(db_file(), sql);
    r = c->Post("/auth/login", json{{"identifier", email}, {"password", "Correct-Horse-42-battery"}}.dump(),
                "application/json");
    if (!r || r->status != 200) throw std::runtime_error("sign-in of " + email + ": " + (r ? r->body : "no answer"));
    return JsonCaller{backend, json::parse(r->body).at("access_token").get<std::string>()};
  }

  static std::string org_of(const std::string& email) {
    auto rows = testing_support::query_sqlite(
        db_file(),
        "SELECT m.org_id AS org FROM organization_members m JOIN users u ON u.id = m.user_id WHERE "
        "m.deleted_at IS NULL AND u.email = " +
            sql_text(email));
    return rows.empty() ? "" : rows[0]["org"];
  }

  static JsonCaller with_token(const std::string& token) { return JsonCaller{backend, token}; }

  static void make_accounts() {
    a_admin = new JsonCaller(account("ada@a.example"));  // the first account: the bootstrap administrator
    a_member = new JsonCaller(account("amos@a.example", "ada@a.example"));
    b_admin = new JsonCaller(account("bea@b.example", "", true));
    b_member = new JsonCaller(account("bram@b.example", "bea@b.example"));
    c_member = new JsonCaller(account("cleo@c.example"));
    orgless_admin = new JsonCaller(account("nemo@x.example", "", true, true));
    if (org_of("ada@a.example").empty() || org_of("ada@a.example") != org_of("amos@a.example") ||
        org_of("bea@b.example") != org_of("bram@b.example") || org_of("ada@a.example") == org_of("bea@b.example") ||
        !org_of("nemo@x.example").empty())
      throw std::runtime_error("the organisations of the test accounts are not as planned");
    // Agent keys and team pairing tokens of A and B.
    auto key = [](const JsonCaller& owner, const std::string& name) {
      JsonAnswer k = owner.post("/api/agent-keys", {{"name", name}, {"scopes", {"read", "write"}}});
      if (k.status != 201) throw std::runtime_error("agent key " + name + ": " + shown(k));
      return k.body;
    };
    json ak = key(*a_admin, kMark + "-key");
    values["key_id"] = ak.value("id", "");
    a_agent = new JsonCaller(with_token(ak.value("key", "")));
    b_agent = new JsonCaller(with_token(key(*b_admin, "b-key").value("key", "")));
    auto pairing = [](const JsonCaller& owner, const std::string& name) {
      JsonAnswer t = owner.post("/api/team/generate-token", {{"name", name}, {"expires_days", 30}});
      if (t.status != 200) throw std::runtime_error("team token " + name + ": " + shown(t));
      return t.body;
    };
    json at = pairing(*a_admin, kMark + "-laptop");
    values["token_id"] = at.value("token_id", "");
    a_team = new JsonCaller(with_token(at.value("token", "")));
    b_team = new JsonCaller(with_token(pairing(*b_admin, "b-laptop").value("token", "")));
  }

  // Posts as A's administrator and gives the answer; a refusal stops the set-up with its text.
  static json made(const std::string& what, const std::string& method, const std::string& path, const json& body,
                   const JsonCaller* by = nullptr) {
    JsonAnswer a = (by ? *by : *a_admin).call(method, path, body);
    if (a.status / 100 != 2) {
      setup_problems.push_back(what + ": " + method + " " + path + " -> " + shown(a));
      return json::object();
    }
    return a.body;
  }

  static void make_records_of_a() {
    closed_port = testing_support::free_port();  // nothing listens there
    const std::string port = std::to_string(closed_port);
    // The project folders: A's and B's, under the backend's home folder (an allowed project root).
    const fs::path projects = backend->dir() / "home" / "projects";
    // The unknown twins of A's folder lie outside every allowed root (twin): the backend's roots are its
    // home folder and /opt, /srv, /var/www, /home, none of which may hold the backend's folder here.
    const fs::path elsewhere = fs::weakly_canonical(outside_roots());
    for (const char* root : {"/opt", "/srv", "/var/www", "/home"}) {
      const fs::path r = fs::weakly_canonical(root);
      if (std::mismatch(r.begin(), r.end(), elsewhere.begin(), elsewhere.end()).first == r.end())
        setup_problems.push_back("the backend's folder lies in the allowed root " + std::string(root) +
                                 ": the folders outside every root are not");
    }
    fs::path a_folder = projects / (kMark + "-shop");
    fs::path b_folder = projects / "bravo-shop";
    testing_support::write_file(a_folder / "README.md", "# " + kMark + "\n");
    testing_support::write_file(b_folder / "README.md", "# bravo\n");
    for (const fs::path& f : {a_folder, b_folder}) {
      testing_support::run_shell("cd '" + f.string() +
                                 "' && git init -q -b main && git -c user.email=t@t -c user.name=t add -A && git -c "
                                 "user.email=t@t -c user.name=t commit -qm 'first " +
                                 f.filename().string() + "'");
    }
    values["project_folder"] = a_folder.string();
    b_project_folder = b_folder.string();

    // A saved connection of A's (to a port nowhere listens) and B's own.
    values["connection_id"] = "c_" + kMark;
    made("saved connection", "POST", "/api/deploy/connections",
         {{values["connection_id"],
           {{"name", kMark + " server"},
            {"host", "127.0.0.1"},
            {"port", std::stoi(port)},
            {"username", "deploy"},
            {"password", "pw-" + kMark}}}});
    made("B's saved connection", "POST", "/api/deploy/connections",
         {{"c_bravo", {{"name", "bravo server"}, {"host", "127.0.0.1"}, {"port", std::stoi(port)}, {"username", "b"}}}},
         b_admin);

    // A project of A's in the registry, and B's own.
    values["project_id"] = kMark + "-p1";
    values["slug"] = kMark + "-shop";
    a_project = {{"id", values["project_id"]},
                 {"name", kMark + " shop"},
                 {"slug", values["slug"]},
                 {"projectFolder", a_folder.string()},
                 {"serverId", values["connection_id"]}};
    made("registry project", "POST", "/api/mcp/projects", {{"projects", json::array({a_project})}});
    b_project = {{"id", "bravo-p1"},
                 {"name", "bravo shop"},
                 {"slug", "bravo-shop"},
                 {"projectFolder", b_folder.string()},
                 {"serverId", "c_bravo"}};
    made("B's registry project", "POST", "/api/mcp/projects", {{"projects", json::array({b_project})}}, b_admin);
    restore_projects_of_a();

    // A release note, a deploy profile, a notification channel, a webhook mapping, a health record.
    values["note_id"] =
        find_text(made("release note", "POST", "/api/projects/" + values["project_id"] + "/release-notes",
                       {{"version", "1.2.3"}, {"title", kMark + " release"}, {"notes", "n"}}),
                  {"id"});
    made("deploy profile", "PATCH", "/api/deploy/profiles",
         {{"accounts", json::array({{{"name", kMark + "-github"}}})},
          {"quick_links", json::array({{{"url", "https://" + kMark + ".example"}}})}});
    values["channel_id"] = find_text(made("notification channel", "POST", "/api/deploy/notifications/channels",
                                          {{"type", "webhook"},
                                           {"label", kMark + " hook"},
                                           {"project_id", values["project_id"]},
                                           {"target_url", "https://hooks.example/" + kMark}}),
                                     {"id", "channel_id"});
    values["mapping_id"] = find_text(made("webhook mapping", "POST", "/api/deploy/webhook-mappings",
                                          {{"repo", "acme/" + kMark},
                                           {"connection_id", values["connection_id"]},
                                           {"project_folder", a_folder.string()},
                                           {"domain", kMark + ".example"},
                                           {"project_id", values["project_id"]}}),
                                     {"id", "mapping_id"});
    values["key"] = kMark + "-health";
    made("health record", "POST", "/api/deploy/health-record", {{"key", values["key"]}, {"status", "healthy"}});

    // The Knowledge Base: an entry, a chunk, a command, a note (a read first wakes the node's client).
    JsonAnswer wake = a_admin->get("/api/knowledge");
    if (wake.status != 200) setup_problems.push_back("GET /api/knowledge -> " + shown(wake));
    values["entry_id"] = find_text(made("knowledge entry", "POST", "/api/knowledge",
                                        {{"title", kMark + " fix"}, {"content", kMark + " body"}, {"tags", {"nginx"}}}),
                                   {"id"});
    values["chunk_id"] =
        find_text(made("chunk", "POST", "/api/chunks", {{"title", kMark + " chunk"}, {"content", kMark}}), {"id"});
    values["cmd_id"] = find_text(
        made("command", "POST", "/api/commands", {{"title", kMark + " restart"}, {"command", "echo " + kMark}}),
        {"id"});
    values["folder_name"] = kMark + "-ops";
    made("notes folder", "POST", "/api/notes/folders", {{"name", values["folder_name"]}});
    json note = made("note", "POST", "/api/notes/create",
                     {{"folder", values["folder_name"]}, {"title", kMark + " runbook"}, {"content", kMark}});
    values["note_slug"] = find_text(note, {"slug"});

    // An agent role, a vector record.
    values["role_id"] = kMark + "_role";
    made("agent role", "POST", "/api/agent-roles",
         {{"role_id", values["role_id"]}, {"label", kMark + " role"}, {"allowed_tools", json::array()}});
    values["collection"] = kMark + "_vectors";
    values["record_id"] = kMark + "-rec";
    made("vector collection", "POST", "/api/vector/" + values["collection"] + "/ensure", {{"dims", 3}});
    made("vector record", "POST", "/api/vector/" + values["collection"] + "/upsert",
         {{"record_id", values["record_id"]}, {"embedding", {0.1, 0.2, 0.3}}, {"metadata", {{"mark", kMark}}}});

    // Administration projects and servers.
    values["admin_project"] = kMark + "-admin";
    made("administration project", "POST", "/admin/projects", {{"slug", values["admin_project"]}, {"name", kMark}});
    values["admin_server"] = kMark + "-srv";
    made("administration server", "POST", "/admin/servers",
         {{"slug", values["admin_server"]}, {"display_name", kMark}, {"host", "127.0.0.1"}});

    // The personal workspace of A's administrator.
    values["user_id"] = testing_support::user_id_of_token(a_admin->token);
    values["ws_project"] =
        find_text(made("workspace project", "POST", "/workspace/projects", {{"name", kMark}}), {"id"});
    values["list_id"] = find_text(made("workspace list", "POST", "/workspace/lists", {{"name", kMark}}), {"id"});
    values["task_id"] = find_text(
        made("workspace task", "POST", "/workspace/tasks", {{"list_id", values["list_id"]}, {"title", kMark}}), {"id"});
    values["category_id"] = find_text(
        made("workspace category", "POST", "/workspace/categories", {{"list_id", values["list_id"]}, {"name", kMark}}),
        {"id"});
    values["staff_id"] = find_text(made("workspace staff", "POST", "/workspace/staff", {{"name", kMark}}), {"id"});
    values["ws_note"] =
        find_text(made("workspace note", "POST", "/workspace/notes", {{"title", kMark}, {"content", kMark}}), {"id"});
    values["reminder_id"] = find_text(
        made("workspace reminder", "POST", "/workspace/reminders", {{"title", kMark}, {"remind_date", "2030-01-31"}}),
        {"id"});
    values["event_id"] =
        find_text(made("workspace event", "POST", "/workspace/calendar-events",
                       {{"title", kMark}, {"start_time", "2030-01-31T09:00:00"}, {"end_time", "2030-01-31T10:00:00"}}),
                  {"id"});
    values["client_id"] = kMark + "-client";
    made("workspace id mapping", "POST", "/workspace/id-mapping",
         {{"resource_type", "list"}, {"client_id", values["client_id"]}, {"server_id", values["list_id"]}});

    // Jobs of A: each starts, fails at the closed port, and keeps its record.
    json ssh = {{"host", "127.0.0.1"},
                {"port", std::stoi(port)},
                {"username", "deploy"},
                {"password", "x"},
                {"connection_id", values["connection_id"]}};
    json deploy = ssh;
    deploy.update({{"project_folder", a_folder.string()}, {"domain", kMark + ".example"}});
    values["deploy_job"] = find_text(made("deploy job", "POST", "/api/deploy/start", deploy), {"job_id", "deploy_id"});
    values["install_job"] = find_text(made("install job", "POST", "/api/remote-install/start", ssh), {"job_id"});
    values["reconcile_job"] = find_text(made("reconcile job", "POST", "/api/server-reconcile/run", ssh), {"job_id"});
    values["firebase_job"] = find_text(
        made("firebase job", "POST", "/api/firebase/deploy", {{"project_folder", a_folder.string()}}), {"job_id"});
    values["org_id"] = org_of("ada@a.example");
    // The deploy job works in A's folder until it ends (at the closed port): wait for its end.
    wait_for_end("/api/deploy/progress/" + values["deploy_job"]);
    // A's project as A reads it, release notes included: what restore_projects_of_a puts back.
    for (const auto& p : a_admin->get("/api/mcp/projects").body.value("projects", json::array()))
      if (p.value("id", "") == values["project_id"]) a_project = p;
    for (const auto& [k, v] : values)
      if (v.empty()) setup_problems.push_back("no value of A for " + k);
  }

  // Where a sync of one organisation replaced the whole registry (the registry leak), A's project is put
  // back beside what is there, so that the cases after it still find a project of A.
  static void restore_projects_of_a() {
    JsonAnswer mine = a_admin->get("/api/mcp/projects");
    json list = mine.body.value("projects", json::array());
    for (const auto& p : list)
      if (p.value("id", "") == a_project.value("id", "")) return;
    list.push_back(a_project);
    a_admin->post("/api/mcp/projects", {{"projects", list}});
  }

  // Polls a job's progress as A until it no longer runs (at most a minute).
  static void wait_for_end(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      JsonAnswer a = a_admin->get(path);
      std::string status = a.body.is_object() ? a.body.value("status", "") : "";
      if (a.status != 200 || (status != "running" && status != "queued" && status != "pending" && status != "starting"))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static inline std::vector<RouteInfo>* routes = nullptr;
  static inline vek::testing::RealNode* node = nullptr;
  static inline Backend* backend = nullptr;
  static inline JsonCaller *a_admin = nullptr, *a_member = nullptr, *b_admin = nullptr, *b_member = nullptr,
                           *c_member = nullptr, *orgless_admin = nullptr, *a_agent = nullptr, *b_agent = nullptr,
                           *a_team = nullptr, *b_team = nullptr;
  static inline std::map<std::string, std::string> values;  // A's values by kind
  static inline std::vector<std::string> setup_problems;
  static inline json a_project, b_project;
  static inline std::string b_project_folder;
  static inline int closed_port = 0;

  // Beside the backend's home folder: outside every allowed project root.
  static fs::path outside_roots() { return backend->dir() / "elsewhere"; }

  // An unknown value of the kind, another one on every call. A folder's is one outside every allowed
  // project root that does not exist: the folder nobody may use, which another organisation's folder
  // must answer like (a folder beside A's under the allowed root is one an administrator may use).
  static std::string twin(const std::string& kind) {
    static unsigned calls = 0;
    const unsigned salt = ++calls;
    if (kind == "project_folder") {
      fs::path a(values.at(kind));
      return (outside_roots() / unknown_twin(a.filename().string(), salt)).string();
    }
    return unknown_twin(values.at(kind), salt);
  }
  static std::vector<Caller> b_callers() {
    return {
        {"B administrator", *b_admin}, {"B member", *b_member}, {"B agent key", *b_agent}, {"B team token", *b_team}};
  }
};

// ---- Which value of A each input takes -----------------------------------------------------------

// Inputs that name no record of an organisation, each with its reason: they get a plain value.
const std::map<std::string, std::string> kNotARecord = {
    {"username", "the administration API of accounts is instance-wide for can_manage_users"},
    {"table_name", "names a table of the database schema, not a record"},
    {"tool_id", "the agent tool registry is the product's own, the same for every organisation"},
    {"category", "a fixed Library category"},
    {"token", "a calendar feed token is itself the credential"},
    {"setting_key", "a settings key of the caller's own workspace"},
    {"path", "a file of the API explorer or a plugin's output (see kNotExercised)"},
    {"tools", "tool names of the product's registry"},
};

// Routes this test cannot exercise with a record of A, each with its reason.
const std::map<std::string, std::string> kNotExercised = {
    {"/api/plugins/", "script plugins: making one needs a plugin archive this test does not build"},
    {"/api/deploy/github-poll-mappings", "local mode only: self-host answers every caller 403"},
};

// Calls that make the caller's own record under a name: note folders and slugs are names within an
// organisation, so B may have a folder of the same name as A's; after such a call A's name is no longer
// unknown to B. Made with A's names they would make every later comparison of that name meaningless.
// Administration server slugs, vector collection names and agent role ids are names within an
// organisation in the same way (BMakesItsOwnCollectionAndRoleUnderAsNames compares those calls).
const std::set<std::string> kMakesOwnRecordUnderName = {"POST /api/notes/create",
                                                        "POST /api/notes/folders",
                                                        "POST /api/notes/folders/rename",
                                                        "MCP notes.create",
                                                        "POST /admin/servers",
                                                        "POST /api/vector/{collection}/ensure",
                                                        "POST /api/vector/{collection}/upsert",
                                                        "POST /api/agent-roles"};

// Routes that deliberately serve every organisation.
const std::map<std::string, std::string> kServesEveryOrganisation = {
    {"/admin/users/{username}", "the administration API of accounts is instance-wide for can_manage_users"},
    {"/api/agent-tools/{tool_id}", "the tool registry is the product's"},
    {"/docs/assets/{path:path}", "the API explorer's files"},
    {"/workspace/calendar-feed/{token}", "the feed token is the credential"},
    {"/agents/tables/{table_name}/schema", "the database schema, not a record"},
    {"/agents/tables", "the table list of the database schema (a vector collection is a table of the whole instance)"},
    {"/api/system/database",
     "instance database administration for administrators only: status and table counts, integrity check, backup"},
    {"/api/library/reveal/{category}", "a fixed category folder of the caller's own Library"},
};

// The kind of value an input of a route takes: the key in `values`, "" for a plain value, nullopt when
// the test does not know (the route then fails with its name).
std::optional<std::string> kind_of(const std::string& path, const std::string& input) {
  auto under = [&](const char* prefix) { return path.rfind(prefix, 0) == 0; };
  if (kNotARecord.count(input)) return "";
  if (under("/workspace/") || under("/files/")) {
    static const std::map<std::string, std::string> ws = {{"project_id", "ws_project"},
                                                          {"list_id", "list_id"},
                                                          {"task_id", "task_id"},
                                                          {"category_id", "category_id"},
                                                          {"staff_id", "staff_id"},
                                                          {"note_id", "ws_note"},
                                                          {"reminder_id", "reminder_id"},
                                                          {"event_id", "event_id"},
                                                          {"client_id", "client_id"},
                                                          {"user_id", "user_id"},
                                                          {"collaborator_id", "user_id"},
                                                          {"file_path", ""},
                                                          {"backup_path", ""}};
    if (auto it = ws.find(input); it != ws.end()) return it->second;
  }
  if (under("/admin/projects")) {
    if (input == "slug") return "admin_project";
    if (input == "file_path") return "";
  }
  if (under("/admin/servers") && input == "slug") return "admin_server";
  if (input == "primary_server_slug") return "admin_server";
  if (under("/mcp/")) {  // "/mcp/<tool>": a tool's arguments
    const bool notes = path.find("notes") != std::string::npos;
    if (notes && input == "folder") return "folder_name";
    if (notes && input == "slug") return "note_slug";
    if (input == "deploy_id") return "deploy_job";
    if (input == "job_id") return path.find("install") != std::string::npos ? "install_job" : "deploy_job";
    if (input == "script_id") return "";
  }
  if (under("/admin/audit") && input == "user_id") return "user_id";
  if (under("/api/notes")) {
    if (input == "slug") return "note_slug";
    if (input == "folder_name" || input == "folder") return "folder_name";
    if (input == "filename") return "";
  }
  if (input == "job_id") {
    if (under("/api/deploy")) return "deploy_job";
    if (under("/api/remote-install")) return "install_job";
    if (under("/api/server-reconcile")) return "reconcile_job";
    if (under("/api/firebase")) return "firebase_job";
  }
  static const std::map<std::string, std::string> by_name = {
      {"project_id", "project_id"},
      {"app_project_id", "project_id"},
      {"slug", "slug"},
      {"project_slug", "slug"},
      {"conn_id", "connection_id"},
      {"connection_id", "connection_id"},
      {"server_id", "connection_id"},
      {"project_folder", "project_folder"},
      {"local_project_folder", "project_folder"},
      {"server_project_folder", "project_folder"},
      {"folder", "project_folder"},
      {"note_id", "note_id"},
      {"channel_id", "channel_id"},
      {"mapping_id", "mapping_id"},
      {"role_id", "role_id"},
      {"key_id", "key_id"},
      {"token_id", "token_id"},
      {"collection", "collection"},
      {"record_id", "record_id"},
      {"entry_id", "entry_id"},
      {"knowledge_id", "entry_id"},
      {"entry_ids", "entry_id"},
      {"chunk_id", "chunk_id"},
      {"chunk_ids", "chunk_id"},
      {"cmd_id", "cmd_id"},
      {"key", "key"},
      {"user_id", "user_id"},
      // Inputs beside a record of A's that this test makes no record for: a plain value.
      {"snapshot_id", ""},
      {"att_id", ""},
      {"session_id", ""},
      {"reconcile_id", ""},
      {"snapshotFilename", ""},
      {"snapshot_name", ""},
      {"filename", ""},
      {"plugin_id", ""},
      {"file_path", ""},
      {"folder_name", ""},
      {"backup_path", ""},
      {"pdf_path", ""},
      {"initiated_by_role_id", ""},
      {"new_role_id", ""},
      {"firebase_project_id", ""},
      {"id", ""},
      {"org_id", "org_id"},
      {"recurrence_id", ""},
      {"ssh_key_secret_id", ""},
      {"remote_folder", ""},
      {"target_folder", ""},
      {"git_source_server_folder", ""},
  };
  if (auto it = by_name.find(input); it != by_name.end()) return it->second;
  return std::nullopt;
}

// Whether a query or body member names something (else it only carries a setting and gets its example).
bool names_something(const std::string& name) {
  static const std::regex id_like(R"((^|_)(id|ids|slug|folder|filename)$|Filename$)");
  static const std::set<std::string> exact = {"key", "conn", "connection", "job", "project", "file", "path"};
  return exact.count(name) || std::regex_search(name, id_like);
}

// A plain value for a member: its example, else its default or first allowed value, else a word.
json plain_value(const http::Field& f) {
  if (!f.example_.is_null()) return f.example_;
  if (!f.default_value.is_null()) return f.default_value;
  if (!f.enum_values.empty()) return f.enum_values.front();
  switch (f.type) {
    case http::FieldType::Integer: return 1;
    case http::FieldType::Number: return 1.0;
    case http::FieldType::Boolean: return false;
    case http::FieldType::Array: return json::array();
    case http::FieldType::Object: return json::object();
    default: return "x";
  }
}

// ---- One call of a route with A's values, or with their unknown twins ------------------------------

struct Prepared {
  std::string target;
  std::optional<json> body;
  std::vector<http::FormPart> parts;
  std::map<std::string, std::string> part_values;
  std::vector<std::pair<std::string, std::string>> subst;  // value -> placeholder
  std::vector<std::string> kinds;                          // the kinds of A's values it takes
  std::vector<std::string> problems;                       // inputs the test cannot map
};

JsonAnswer send(const JsonCaller& c, const std::string& method, const Prepared& p) {
  if (p.parts.empty()) return c.call(method, p.target, p.body);
  auto client = c.b->client();
  client->set_read_timeout(60, 0);
  httplib::Headers h = {{"Authorization", "Bearer " + c.token}};
  httplib::MultipartFormDataItems items;
  for (const auto& part : p.parts) {
    if (part.file) items.push_back({part.name, kMark + " file", "notes.txt", "text/plain"});
    else items.push_back({part.name, p.part_values.count(part.name) ? p.part_values.at(part.name) : "x", "", ""});
  }
  return JsonCaller::answer_of(client->Post(p.target, h, items));
}

// A plain value of a path parameter.
std::string plain_segment(const http::Route::Segment& s) { return s.rest ? "notes.txt" : "x1"; }

template <typename Fixture>
Prepared prepare(const RouteInfo& r, bool of_a, const Fixture& f) {
  Prepared p;
  auto value_of = [&](const std::string& input, const std::string& where) -> std::optional<std::string> {
    std::optional<std::string> kind = kind_of(r.path, input);
    if (!kind) {
      p.problems.push_back(r.name() + ": the " + where + " '" + input +
                           "' has no value of A in this test (map it in kind_of, or list it in kNotARecord)");
      return std::nullopt;
    }
    if (kind->empty()) return std::nullopt;
    std::string v = of_a ? f.values.at(*kind) : f.twin(*kind);
    p.subst.emplace_back(v, "<" + *kind + ">");
    p.kinds.push_back(*kind);
    return v;
  };
  std::string target;
  for (const auto& s : r.segments) {
    target += "/";
    if (!s.param) {
      target += s.text;
      continue;
    }
    std::optional<std::string> v = value_of(s.text, "path parameter");
    target += (v ? *v : plain_segment(s)) + s.suffix;
  }
  if (target.empty()) target = "/";
  std::string query;
  for (const auto& q : r.query) {
    std::optional<std::string> v;
    if (kind_of(r.path, q.name) || names_something(q.name)) v = value_of(q.name, "query value");
    if (!v && !q.required_) continue;
    json plain = plain_value(q);
    std::string text = v ? *v : plain.is_string() ? plain.get<std::string>() : plain.dump();
    query += (query.empty() ? "?" : "&") + q.name + "=" + httplib::detail::encode_query_param(text);
  }
  p.target = target + query;
  if (r.body) {
    json body = r.body->example();
    // A server named in a body is one that refuses at once: a job it starts ends at once, and the next
    // call finds no job of the same target still running.
    if (body.contains("host")) body["host"] = "127.0.0.1";
    for (const auto& fld : r.body->fields)
      if (fld.name == "port") body["port"] = f.closed_port;
    for (const auto& fld : r.body->fields) {
      if (!kind_of(r.path, fld.name) && !names_something(fld.name)) continue;
      std::optional<std::string> v = value_of(fld.name, "body member");
      if (!v) continue;
      body[fld.name] = fld.type == http::FieldType::Array ? json::array({*v}) : json(*v);
    }
    p.body = body;
  }
  p.parts = r.parts;
  for (const auto& part : r.parts) {
    if (part.file) continue;
    if (!kind_of(r.path, part.name) && !names_something(part.name)) continue;
    if (auto v = value_of(part.name, "form part")) p.part_values[part.name] = *v;
  }
  return p;
}

// Whether `path` starts with one of the prefixes of a table, and that entry.
const std::pair<const std::string, std::string>* listed(const std::map<std::string, std::string>& table,
                                                        const std::string& path) {
  for (const auto& entry : table)
    if (path == entry.first || (entry.first.back() == '/' && path.rfind(entry.first, 0) == 0) ||
        path.rfind(entry.first + "/", 0) == 0)
      return &entry;
  return nullptr;
}

// A's records as A reads them: route -> answer (times and use counters left out).
template <typename Fixture>
std::map<std::string, json> read_back_as_a(const Fixture& f) {
  const auto& v = f.values;
  std::vector<std::string> reads = {
      "/api/mcp/projects",
      "/api/deploy/connections",
      "/api/projects/" + v.at("project_id") + "/release-notes",
      "/api/deploy/profiles",
      "/api/deploy/notifications/channels",
      "/api/deploy/webhook-mappings",
      "/api/deploy/health-history?key=" + v.at("key"),
      "/api/knowledge/" + v.at("entry_id"),
      "/api/chunks/" + v.at("chunk_id"),
      "/api/commands/" + v.at("cmd_id"),
      "/api/notes/" + v.at("folder_name") + "/" + v.at("note_slug"),
      "/api/agent-roles/" + v.at("role_id"),
      "/api/agent-keys",
      "/api/team/tokens",
      "/api/vector/" + v.at("collection") + "/info",
      "/admin/projects/" + v.at("admin_project"),
      "/admin/servers/" + v.at("admin_server"),
      "/workspace/projects",
      "/workspace/lists",
      "/workspace/tasks",
      "/workspace/notes",
      "/workspace/reminders",
      "/workspace/calendar-events",
      "/workspace/categories",
      "/workspace/staff",
  };
  reads.push_back("/api/deploy/local-source/latest/" + v.at("project_id"));
  std::map<std::string, json> out;
  const std::string folder = v.at("project_folder");
  out["A's project folder"] =
      testing_support::run_shell("cd '" + folder +
                                 "' && git log --format='%H %s' --all && git status --porcelain && ls -a")
          .out;
  for (const auto& path : reads) {
    JsonAnswer a = f.a_admin->get(path);
    out[path] = json{{"status", a.status}, {"body", without_volatile(a.body.is_discarded() ? json(a.raw) : a.body)}};
  }
  return out;
}

// ---- The cases -------------------------------------------------------------------------------------

std::string lines(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& l : list) out += "\n  " + l;
  return out;
}

TEST_F(OrganisationIsolationTest, EveryRecordOfAIsMade) {
  EXPECT_TRUE(setup_problems.empty()) << "records of A that could not be made:" << lines(setup_problems);
}

// The table this test walks is the running program's: every operation its API document names is in it.
TEST_F(OrganisationIsolationTest, TheRouteTableIsTheRunningBackends) {
  JsonAnswer doc = JsonCaller{backend, ""}.get("/openapi.json");
  ASSERT_EQ(doc.status, 200);
  std::set<std::string> table;
  for (const auto& r : *routes) {
    std::string documented = std::regex_replace(r.path, std::regex(R"(\{([a-z_]+):path\})"), "{$1}");
    std::string method = r.method;
    for (auto& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    table.insert(method + " " + documented);
  }
  std::vector<std::string> missing;
  size_t operations = 0;
  for (const auto& [path, item] : doc.body["paths"].items())
    for (const auto& [method, _] : item.items()) {
      ++operations;
      if (!table.count(method + " " + path)) missing.push_back(method + " " + path);
    }
  EXPECT_GT(operations, 200u);
  EXPECT_EQ(missing, std::vector<std::string>{}) << "operations of the running backend this test does not walk";
}

// ---- The MCP tools and the agent tool gate --------------------------------------------------------

json mcp(const JsonCaller& c, const std::string& method, const json& params) {
  auto client = c.b->client();
  client->set_read_timeout(60, 0);
  httplib::Headers h = {{"Authorization", "Bearer " + c.token}, {"Accept", "application/json, text/event-stream"}};
  json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  auto r = client->Post("/mcp", h, message.dump(), "application/json");
  if (!r) return json{{"transport_error", true}};
  return json::parse(r->body, nullptr, false);
}

// The text a tools/call answered (its content, or the JSON-RPC error).
JsonAnswer tool_answer(const json& rpc) {
  JsonAnswer a;
  a.status = rpc.contains("error") ? 500 : 200;
  json shown_part = rpc.contains("result") ? rpc["result"] : rpc.value("error", json());
  a.raw = shown_part.dump();
  a.body = shown_part;
  return a;
}

// Tool arguments from an input schema: A's values (or twins) for arguments that name a record, a plain
// value for the other required ones.
template <typename Fixture>
json tool_arguments(const std::string& tool, const json& schema, bool of_a, const Fixture& f,
                    std::vector<std::pair<std::string, std::string>>& subst, std::vector<std::string>& kinds,
                    std::vector<std::string>& problems) {
  json args = json::object();
  std::set<std::string> required;
  const json wanted = schema.value("required", json::array());
  const json properties = schema.value("properties", json::object());
  for (const auto& r : wanted) required.insert(r.get<std::string>());
  for (const auto& [name, prop] : properties.items()) {
    std::optional<std::string> kind = kind_of("/mcp/" + tool, name);
    if (!kind && names_something(name)) {
      problems.push_back("tool " + tool + ": the argument '" + name +
                         "' has no value of A in this test (map it in kind_of)");
      continue;
    }
    std::string type = prop.value("type", "string");
    if (kind && !kind->empty()) {
      std::string v = of_a ? f.values.at(*kind) : f.twin(*kind);
      subst.emplace_back(v, "<" + *kind + ">");
      kinds.push_back(*kind);
      args[name] = type == "array" ? json::array({v}) : json(v);
    } else if (required.count(name)) {
      args[name] = type == "integer" || type == "number" ? json(1)
                   : type == "boolean"                   ? json(false)
                   : type == "array"                     ? json::array()
                   : type == "object"                    ? json::object()
                                                         : json("echo " + std::string("x"));
    }
  }
  return args;
}

TEST_F(OrganisationIsolationTest, EveryMcpToolAnswersBOnARecordOfAAsOnAnUnknownOne) {
  ASSERT_TRUE(setup_problems.empty()) << lines(setup_problems);
  json list = mcp(*b_agent, "tools/list", json::object());
  ASSERT_TRUE(list.contains("result")) << list.dump();
  std::vector<std::string> leaks, problems;
  size_t compared = 0;
  for (const auto& tool : list["result"]["tools"]) {
    const std::string name = tool["name"];
    if (kMakesOwnRecordUnderName.count("MCP " + name)) continue;
    std::vector<std::pair<std::string, std::string>> subst_a, subst_u;
    std::vector<std::string> kinds, unused;
    json of_a = tool_arguments(name, tool["inputSchema"], true, *this, subst_a, kinds, problems);
    if (kinds.empty()) continue;
    for (const Caller& who :
         {Caller{"B agent key", *b_agent}, Caller{"B administrator", *b_admin}, Caller{"B member", *b_member}}) {
      subst_u.clear();
      json unknown = tool_arguments(name, tool["inputSchema"], false, *this, subst_u, unused, unused);
      JsonAnswer got = tool_answer(mcp(who.c, "tools/call", {{"name", name}, {"arguments", of_a}}));
      JsonAnswer expected = tool_answer(mcp(who.c, "tools/call", {{"name", name}, {"arguments", unknown}}));
      ++compared;
      if (normalised(got, subst_a) == normalised(expected, subst_u)) continue;
      leaks.push_back("MCP " + name + " as " + who.name + " with " + of_a.dump() + ": got " + shown(got) +
                      " | for an unknown id: " + shown(expected));
    }
  }
  EXPECT_TRUE(problems.empty()) << lines(problems);
  EXPECT_GT(compared, 10u);
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " tool answers to B differ from the unknown-id answer:" << lines(leaks);
}

TEST_F(OrganisationIsolationTest, EveryAgentToolAnswersBOnARecordOfAAsOnAnUnknownOne) {
  ASSERT_TRUE(setup_problems.empty()) << lines(setup_problems);
  JsonAnswer list = b_admin->get("/api/agent-tools");
  ASSERT_EQ(list.status, 200) << shown(list);
  std::vector<std::string> leaks, problems;
  size_t compared = 0;
  for (const auto& tool : list.body["tools"]) {
    const std::string id = tool["tool_id"];
    json schema = {{"properties", json::object()}, {"required", json::array()}};
    for (const auto& in : tool["inputs"]) {
      schema["properties"][in["name"].get<std::string>()] = {{"type", in.value("type", "string")}};
      if (in.value("required", false)) schema["required"].push_back(in["name"]);
    }
    std::vector<std::pair<std::string, std::string>> subst_a, subst_u;
    std::vector<std::string> kinds, unused;
    json of_a = tool_arguments(id, schema, true, *this, subst_a, kinds, problems);
    if (kinds.empty()) continue;
    std::string role = tool["default_allowed_roles"].empty() ? "observer_agent" : tool["default_allowed_roles"][0];
    auto body = [&](json payload) {
      payload["confirmed"] = true;
      // Every hint given: the tool runs as far as the records it is given let it.
      return json{{"tool_id", id},
                  {"context",
                   {{"role_id", role},
                    {"source", "ui"},
                    {"has_ssh_credentials", true},
                    {"has_server_connection", true},
                    {"has_project", true},
                    {"has_install_context", true}}},
                  {"payload", payload}};
    };
    for (const Caller& who : {Caller{"B administrator", *b_admin}, Caller{"B agent key", *b_agent}}) {
      subst_u.clear();
      json unknown = tool_arguments(id, schema, false, *this, subst_u, unused, unused);
      JsonAnswer got = who.c.post("/api/agent-tools/execute", body(of_a));
      JsonAnswer expected = who.c.post("/api/agent-tools/execute", body(unknown));
      ++compared;
      if (got.status == expected.status && normalised(got, subst_a) == normalised(expected, subst_u)) continue;
      leaks.push_back("agent tool " + id + " as " + who.name + " with " + of_a.dump() + ": got " + shown(got) +
                      " | for an unknown id: " + shown(expected));
    }
  }
  EXPECT_TRUE(problems.empty()) << lines(problems);
  EXPECT_GT(compared, 2u);
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " gate answers to B differ from the unknown-id answer:" << lines(leaks);
}

// ---- An administrator without an organisation ------------------------------------------------------

// Every list route (a GET without parameters) answers the administrator without an organisation
// nothing of A: no answer holds A's marker.
TEST_F(OrganisationIsolationTest, AnAdministratorWithoutAnOrganisationSeesNothingOfA) {
  ASSERT_TRUE(setup_problems.empty()) << lines(setup_problems);
  std::vector<std::string> seen;
  size_t asked = 0;
  for (const auto& r : *routes) {
    if (r.method != "GET" || !r.path_params().empty()) continue;
    if (r.path == "/api/events/stream" || r.path.rfind("/docs", 0) == 0 || r.path == "/openapi.json") continue;
    if (listed(kServesEveryOrganisation, r.path)) continue;
    std::string target = r.path;
    std::string query;
    for (const auto& q : r.query) {
      if (!q.required_) continue;
      json plain = plain_value(q);
      query += (query.empty() ? "?" : "&") + q.name + "=" +
               httplib::detail::encode_query_param(plain.is_string() ? plain.get<std::string>() : plain.dump());
    }
    JsonAnswer a = orgless_admin->get(target + query);
    ++asked;
    if (a.raw.find(kMark) != std::string::npos) seen.push_back("GET " + target + query + " -> " + shown(a));
  }
  EXPECT_GT(asked, 50u);
  EXPECT_TRUE(seen.empty()) << "answers to an administrator without an organisation that hold A's records:"
                            << lines(seen);
  // Nor does it change A's records.
  EXPECT_NE(
      orgless_admin->put("/api/projects/" + values["project_id"] + "/release-notes-public", {{"public", true}}).status,
      200);
  JsonAnswer del = orgless_admin->del("/api/agent-roles/" + values["role_id"]);
  EXPECT_NE(del.status / 100, 2) << shown(del);
  EXPECT_EQ(a_admin->get("/api/agent-roles/" + values["role_id"]).status, 200);
}

// ---- Leaks found by probing, one case each ----------------------------------------------------------

TEST_F(OrganisationIsolationTest, AMemberOfAnotherOrganisationCannotEditOrDeleteAReleaseNoteOfA) {
  const std::string base = "/api/projects/" + values["project_id"] + "/release-notes";
  JsonAnswer made = a_member->post(base, {{"version", "9.9.9"}, {"title", kMark + " member note"}, {"notes", "x"}});
  ASSERT_EQ(made.status, 200) << shown(made);
  const std::string id = find_text(made.body, {"id"});
  JsonAnswer edit = c_member->put(base + "/" + id, {{"title", "defaced"}});
  EXPECT_EQ(edit.status, 404) << shown(edit);
  JsonAnswer gone = c_member->del(base + "/" + id);
  EXPECT_EQ(gone.status, 404) << shown(gone);
  JsonAnswer after = a_admin->get(base);
  EXPECT_NE(after.raw.find(kMark + " member note"), std::string::npos) << shown(after);
  EXPECT_EQ(after.raw.find("defaced"), std::string::npos) << shown(after);
}

TEST_F(OrganisationIsolationTest, TheProjectRegistryOfBHoldsNothingOfAAndBsSyncLeavesAsProjects) {
  JsonAnswer listed = b_admin->get("/api/mcp/projects");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.raw.find(kMark), std::string::npos) << "B's administrator sees A's projects: " << shown(listed);
  JsonAnswer sync = b_admin->post("/api/mcp/projects", {{"projects", json::array({b_project})}});
  EXPECT_EQ(sync.status, 200) << shown(sync);
  JsonAnswer mine = a_admin->get("/api/mcp/projects");
  bool kept = mine.raw.find(values["project_id"]) != std::string::npos;
  EXPECT_TRUE(kept) << "B's sync of its own project removed A's: " << shown(mine);
  restore_projects_of_a();
}

// Refused as a folder outside every allowed root is: the answer does not show that A's folder is a
// repository, nor that it is a project folder at all; nothing is committed there.
TEST_F(OrganisationIsolationTest, BsAdministratorCannotCommitIntoAsFolder) {
  testing_support::write_file(fs::path(values["project_folder"]) / "b-was-here.txt", "x");
  JsonAnswer a =
      b_admin->post("/api/git/commit-push", {{"folder", values["project_folder"]}, {"message", "b's commit"}});
  const std::string nobodys = twin("project_folder");
  JsonAnswer u = b_admin->post("/api/git/commit-push", {{"folder", nobodys}, {"message", "b's commit"}});
  auto log = testing_support::run_shell("git -C '" + values["project_folder"] + "' log --format=%s -n 5").out;
  fs::remove(fs::path(values["project_folder"]) / "b-was-here.txt");
  EXPECT_EQ(log.find("b's commit"), std::string::npos) << log;
  EXPECT_EQ(a.status, u.status) << "A's folder: " << shown(a) << " | a folder outside the roots: " << shown(u);
  EXPECT_EQ(normalised(a, {{values["project_folder"], "<folder>"}}), normalised(u, {{nobodys, "<folder>"}}))
      << "A's folder: " << shown(a) << " | a folder outside the roots: " << shown(u);
}

TEST_F(OrganisationIsolationTest, AsTeamTokenReachesNothingOfBsProjectFolder) {
  const std::string q = "?project_folder=" + httplib::detail::encode_query_param(b_project_folder);
  JsonAnswer snapshot = a_team->get("/api/deploy/source/download-snapshot" + q);
  EXPECT_NE(snapshot.status, 200) << "download of B's folder: " << shown(snapshot);
  JsonAnswer log = a_team->get("/api/team/git-log" + q);
  EXPECT_EQ(log.raw.find("first bravo-shop"), std::string::npos) << "B's commits: " << shown(log);
  EXPECT_NE(log.status, 200) << shown(log);
  auto client = backend->client();
  httplib::MultipartFormDataItems items = {{"project_folder", b_project_folder, "", ""},
                                           {"commit_message", "a's push", "", ""},
                                           {"archive", "not an archive", "a.tgz", "application/gzip"}};
  auto r = client->Post("/api/deploy/source/receive-and-commit", {{"Authorization", "Bearer " + a_team->token}}, items);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status == 401 || r->status == 403 || r->status == 404)
      << "receive-and-commit into B's folder with A's token: " << r->status << " " << r->body;
}

TEST_F(OrganisationIsolationTest, BCannotListOrRevokeAsTeamToken) {
  JsonAnswer listed = b_admin->get("/api/team/tokens");
  EXPECT_EQ(listed.raw.find(kMark), std::string::npos) << shown(listed);
  JsonAnswer revoked = b_admin->del("/api/team/token/" + values["token_id"]);
  JsonAnswer unknown = b_admin->del("/api/team/token/" + twin("token_id"));
  EXPECT_EQ(revoked.status, unknown.status) << shown(revoked);
  bool kept = a_admin->get("/api/team/tokens").raw.find(kMark + "-laptop") != std::string::npos;
  EXPECT_TRUE(kept) << "A's token is gone after B's revoke";
  if (!kept) {  // a new token for A, for the cases after this one
    JsonAnswer t = a_admin->post("/api/team/generate-token", {{"name", kMark + "-laptop"}, {"expires_days", 30}});
    values["token_id"] = t.body.value("token_id", "");
    *a_team = with_token(t.body.value("token", ""));
  }
}

TEST_F(OrganisationIsolationTest, BCannotFollowOrCancelAsInstallJob) {
  JsonAnswer progress = b_admin->get("/api/remote-install/progress/" + values["install_job"]);
  const std::string other = twin("install_job");
  JsonAnswer unknown = b_admin->get("/api/remote-install/progress/" + other);
  EXPECT_EQ(progress.status, unknown.status) << shown(progress);
  EXPECT_EQ(normalised(progress, {{values["install_job"], "<id>"}}), normalised(unknown, {{other, "<id>"}}))
      << "B reads A's install log: " << shown(progress);
  JsonAnswer cancel = b_admin->post("/api/remote-install/cancel/" + values["install_job"], json::object());
  EXPECT_EQ(cancel.status, 404) << "B cancels A's install job: " << shown(cancel);
}

TEST_F(OrganisationIsolationTest, BCannotExportKnowledgeIntoAsProject) {
  JsonAnswer own = b_admin->post("/api/knowledge", {{"title", "bravo entry"}, {"content", "b"}});
  ASSERT_EQ(own.status / 100, 2) << shown(own);
  std::string entry = find_text(own.body, {"id"});
  JsonAnswer a =
      b_admin->post("/api/knowledge/export-to-project", {{"entry_ids", {entry}}, {"project_id", values["project_id"]}});
  JsonAnswer u =
      b_admin->post("/api/knowledge/export-to-project", {{"entry_ids", {entry}}, {"project_id", twin("project_id")}});
  EXPECT_EQ(a.status, u.status) << "export into A's project: " << shown(a) << " | unknown project: " << shown(u);
  auto files = testing_support::run_shell("grep -rl 'bravo entry' '" + values["project_folder"] + "'").out;
  EXPECT_EQ(files, "") << "B's entry was written into A's folder";
}

TEST_F(OrganisationIsolationTest, ATakenConnectionIdTellsNothingOfItsOrganisation) {
  JsonAnswer squat =
      b_admin->post("/api/deploy/connections", {{values["connection_id"], {{"name", "squat"}, {"host", "127.0.0.1"}}}});
  JsonAnswer own_taken =
      b_admin->post("/api/deploy/connections", {{"c_bravo", {{"name", "bravo server"}, {"host", "127.0.0.1"}}}});
  EXPECT_EQ(squat.raw.find(values["org_id"]), std::string::npos) << shown(squat);
  EXPECT_EQ(squat.raw.find(kMark + " server"), std::string::npos) << shown(squat);
  JsonAnswer as_a = a_admin->get("/api/deploy/connections");
  EXPECT_NE(as_a.raw.find(kMark + " server"), std::string::npos) << "A's connection changed: " << shown(as_a);
  EXPECT_EQ(as_a.raw.find("squat"), std::string::npos) << shown(as_a);
  JsonAnswer as_b = b_admin->get("/api/deploy/connections");
  EXPECT_EQ(as_b.raw.find(kMark), std::string::npos) << shown(as_b);
  (void)own_taken;
}

// ---- The route walk (last: what leaks in it may change or delete records of A) --------------------

// The route walk: every route with an input that names a record, as each of B's callers, with A's value and
// with an unknown one; reads first, then changes, deletions last; then A reads its records back.
TEST_F(OrganisationIsolationTest, EveryRouteAnswersBOnARecordOfAAsOnAnUnknownOne) {
  ASSERT_TRUE(setup_problems.empty()) << "records of A that could not be made:" << lines(setup_problems);
  restore_projects_of_a();
  auto before = read_back_as_a(*this);
  std::vector<const RouteInfo*> walk;
  for (const auto& r : *routes) walk.push_back(&r);
  auto rank = [](const RouteInfo* r) { return r->method == "GET" ? 0 : r->method == "DELETE" ? 2 : 1; };
  std::stable_sort(walk.begin(), walk.end(), [&](auto* x, auto* y) { return rank(x) < rank(y); });

  std::vector<std::string> unmapped, leaks, skipped;
  size_t compared = 0;
  for (const RouteInfo* r : walk) {
    if (r->method == "OPTIONS") continue;
    if (listed(kServesEveryOrganisation, r->path)) continue;
    if (kMakesOwnRecordUnderName.count(r->name())) continue;
    if (auto e = listed(kNotExercised, r->path)) {
      skipped.push_back(r->name() + ": " + e->second);
      continue;
    }
    Prepared of_a = prepare(*r, true, *this);
    for (const auto& p : of_a.problems) unmapped.push_back(p);
    if (!of_a.problems.empty() || of_a.kinds.empty()) continue;
    for (const Caller& who : b_callers()) {
      Prepared unknown = prepare(*r, false, *this);  // a fresh unknown value for every call
      JsonAnswer got = send(who.c, r->method, of_a);
      JsonAnswer expected = send(who.c, r->method, unknown);
      ++compared;
      if (got.status == expected.status && normalised(got, of_a.subst) == normalised(expected, unknown.subst)) continue;
      leaks.push_back(r->name() + " as " + who.name + " with A's " + of_a.target + ": got " + shown(got) +
                      " | for an unknown id: " + shown(expected));
    }
  }
  EXPECT_TRUE(unmapped.empty()) << "inputs without a value of A:" << lines(unmapped);
  EXPECT_GT(compared, 100u);
  std::ostringstream all;
  for (const auto& l : leaks) all << "\n  " << l;
  EXPECT_TRUE(leaks.empty()) << leaks.size() << " answers to B differ from the unknown-id answer:" << all.str();
  for (const auto& s : skipped) std::cout << "[ not exercised ] " << s << "\n";

  auto after = read_back_as_a(*this);
  for (const auto& [path, was] : before)
    EXPECT_EQ(after[path], was) << "A's record changed after B's calls: GET " << path;
}

// The calls that make B's own collection or role under a name: with A's name they answer as with an
// unknown name, and A's collection and role stay as they were. (After the route walk: from here on A's
// names are B's too.)
TEST_F(OrganisationIsolationTest, BMakesItsOwnCollectionAndRoleUnderAsNames) {
  ASSERT_TRUE(setup_problems.empty()) << lines(setup_problems);
  const std::string collection = values["collection"], role = values["role_id"];
  JsonAnswer a_info = a_admin->get("/api/vector/" + collection + "/info");
  JsonAnswer a_role = a_admin->get("/api/agent-roles/" + role);
  ASSERT_EQ(a_info.status, 200) << shown(a_info);
  const std::string other_collection = twin("collection"), other_role = "zz_" + kMark + "_unknown";
  auto same = [&](const std::string& what, const JsonAnswer& got, const JsonAnswer& expected, const std::string& name,
                  const std::string& unknown) {
    EXPECT_EQ(got.status, expected.status) << what << ": " << shown(got) << " | " << shown(expected);
    EXPECT_EQ(normalised(got, {{name, "NAME"}}), normalised(expected, {{unknown, "NAME"}}))
        << what << ": " << shown(got) << " | " << shown(expected);
  };
  // B's own collection of A's name has another length than A's (3).
  same("ensure", b_admin->post("/api/vector/" + collection + "/ensure", {{"dims", 2}}),
       b_admin->post("/api/vector/" + other_collection + "/ensure", {{"dims", 2}}), collection, other_collection);
  json rec = {{"record_id", values["record_id"]}, {"embedding", {0.5, 0.5}}, {"user_scoped", false}};
  same("upsert", b_agent->post("/api/vector/" + collection + "/upsert", rec),
       b_agent->post("/api/vector/" + other_collection + "/upsert", rec), collection, other_collection);
  same("info", b_member->get("/api/vector/" + collection + "/info"),
       b_member->get("/api/vector/" + other_collection + "/info"), collection, other_collection);
  json made = {{"role_id", role}, {"label", "B's role"}, {"allowed_tools", json::array()}};
  json made_unknown = made;
  made_unknown["role_id"] = other_role;
  same("create role", b_admin->post("/api/agent-roles", made), b_admin->post("/api/agent-roles", made_unknown), role,
       other_role);
  EXPECT_EQ(b_admin->get("/api/agent-roles/" + role).body["role"]["label"], "B's role");

  EXPECT_EQ(a_admin->get("/api/vector/" + collection + "/info").body, a_info.body);
  JsonAnswer a_search =
      a_admin->post("/api/vector/" + collection + "/search", {{"embedding", {0.1, 0.2, 0.3}}, {"user_scoped", false}});
  ASSERT_EQ(a_search.status, 200) << shown(a_search);
  ASSERT_EQ(a_search.body.size(), 1u) << shown(a_search);
  EXPECT_EQ(a_search.body[0]["metadata"]["mark"], kMark);
  EXPECT_EQ(a_admin->get("/api/agent-roles/" + role).body, a_role.body);
  EXPECT_EQ(a_admin->get("/api/vector/collections").body, json::array({collection}));
}

// The first administrator a self-host server makes from its settings has an organisation of its own:
// the organisation routes answer it on a fresh start.
TEST(BootstrapAdministrator, HasAnOrganisationOnAFreshSelfHostStart) {
  testing_support::BackendOptions o;
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_BOOTSTRAP_ADMIN_EMAIL"] = "root@example.org";
  o.env["TESSARYN_BOOTSTRAP_ADMIN_PASSWORD"] = "Correct-Horse-42-battery";
  o.config_yaml = testing_support::test_config_yaml();
  Backend b(o);
  auto r = b.client()->Post("/auth/login",
                            json{{"identifier", "root@example.org"}, {"password", "Correct-Horse-42-battery"}}.dump(),
                            "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  JsonCaller admin{&b, json::parse(r->body)["access_token"]};
  for (const char* path : {"/api/deploy/connections", "/api/agent-keys", "/api/deploy/notifications/channels"}) {
    JsonAnswer a = admin.get(path);
    EXPECT_EQ(a.status, 200) << path << ": " << shown(a);
  }
}

}  // namespace
}  // namespace zom
