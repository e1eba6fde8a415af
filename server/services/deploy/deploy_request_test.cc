// The deploy request: defaults and field order, every field into its member, the validation table
// with its exact messages, the body-level check answered as details.field_errors.body, branch names
// against the real Git, and the initiator and attribution helpers.
#include "services/deploy/deploy_request.h"

#include <gtest/gtest.h>

#include <tuple>

#include "http/app.h"
#include "http/http_error.h"
#include "http/request_testing.h"
#include "platform/subprocess.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

// Holds just the four fields that have no default: the validation table expects "Field required"
// for exactly these when the body is empty. Tests lay their changes over it, so an error can come
// only from the change.
json minimal() {
  return json{{"host", "203.0.113.7"},
              {"username", "deploy"},
              {"project_folder", "/home/me/app"},
              {"domain", "app.example.com"}};
}

// Overwrites or adds top-level keys on a copy of the body. A null in changes is stored as a null
// value and does not remove the key, which is how the table tells "host is null" apart from "host
// is absent".
json with(json body, const json& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) body[it.key()] = it.value();
  return body;
}

// Turns the outcome of parsing into data: an empty object when the body passes, otherwise the map
// from field name to its array of messages. Only ValidationError is caught, so an exception of
// another type still fails the calling test.
json field_errors_of(const json& body) {
  try {
    parse_deploy_request(body);
  } catch (const http::ValidationError& e) {
    return e.field_errors();
  }
  return json::object();
}

// Parses the minimal body, so each member checked first holds its default, then checks that
// to_json and the parser are inverses of each other.
TEST(DeployRequestTest, DefaultsAndFieldOrder) {
  DeployRequest r = parse_deploy_request(minimal());
  EXPECT_EQ(r.port, 22);
  EXPECT_EQ(r.remote_app_root, "/opt/myapp");
  EXPECT_EQ(r.web_root, "/var/www/myapp");
  EXPECT_EQ(r.service_name, "zom-myapp");
  EXPECT_EQ(r.route_prefix, "/workspace");
  EXPECT_EQ(r.namespace_, "MyApp");
  EXPECT_EQ(r.zom_port, 8020);
  EXPECT_EQ(r.service_user, "www-data");
  EXPECT_EQ(r.version_bump, "patch");
  // These flags default to on. They are joined into one condition, so a failure says that one of
  // them is off but not which.
  EXPECT_TRUE(r.create_backup && r.deploy_frontend && r.rebuild_frontend && r.deploy_backend);
  EXPECT_TRUE(r.require_clean_tree && r.security_headers_enabled);
  EXPECT_FALSE(r.run_migrations || r.auto_rollback || r.deploy_preview || r.git_version_precommitted);
  // An optional counts as true when it holds a value, even an empty one, so this demands that the
  // members are unset and not merely blank.
  EXPECT_FALSE(r.password || r.connection_id || r.env_vars || r.domain_aliases || r.triggered_by_user);

  // The record written out has the schema's fields in the schema's order, and reads back the same.
  json out = r.to_json();
  const auto& fields = deploy_request_schema()->fields;
  // Must stop the test on a mismatch: the loop below indexes fields by the position in out and
  // would run past its end if out were longer. It also shows that unset optional fields are still
  // written out.
  ASSERT_EQ(out.size(), fields.size());
  size_t i = 0;
  for (auto it = out.begin(); it != out.end(); ++it, ++i) EXPECT_EQ(it.key(), fields[i].name) << i;
  // The loop compares the output with the schema, so reordering both together would go unnoticed
  // there. The two literal names pin the ends of the order independently.
  EXPECT_EQ(fields.front().name, "host");
  EXPECT_EQ(fields.back().name, "triggered_by_user");

  // Values that suffer first from careless quoting or splitting: line breaks, double quotes and
  // shell syntax in text, next to a map and a list. They must come back unchanged.
  json full = with(minimal(), {{"password", "pw\nwith line"},
                               {"env_vars", {{"A", "1"}}},
                               {"domain_aliases", {"www.example.com"}},
                               {"user_note", "said \"hi\"\nthen $(id)"},
                               {"deploy_branch", "feature/x"},
                               {"triggered_by_user", "ann"}});
  // Parses, writes, parses the result and writes again; both outputs must match. The first output
  // also names the fields that full leaves out, so the second parse has to accept the way to_json
  // writes an unset field.
  EXPECT_EQ(parse_deploy_request(full).to_json(), parse_deploy_request(parse_deploy_request(full).to_json()).to_json());
  // The round trip above would also hold if both passes dropped the variables, so the content is
  // compared with a literal here.
  EXPECT_EQ(parse_deploy_request(full).to_json()["env_vars"], json({{"A", "1"}}));
}

// Every field lands in its own member: a body with no default value anywhere, read once validated.
// The reader of a checked body takes it as it is (a route's valid_body() is not validated twice).
TEST(DeployRequestTest, EveryFieldReadsIntoItsMemberAndACheckedBodyIsNotCheckedAgain) {
  using L = std::vector<std::string>;
  // Values are kept distinct within each kind of text and list field, so two swapped members show
  // up. deploy_backend has to be true here because run_migrations is true, and the body-level
  // check refuses migrations without the backend.
  json body = {{"host", "203.0.113.7"},
               {"port", 2222},
               {"username", "deploy"},
               {"password", "pw"},
               {"private_key", "KEY"},
               {"connection_id", "c1"},
               {"project_folder", "/home/me/app"},
               {"remote_app_root", "/srv/app"},
               {"web_root", "/srv/web"},
               {"service_name", "svc"},
               {"domain", "app.example.com"},
               {"domain_aliases", {"www.example.com"}},
               {"route_prefix", "/r"},
               {"namespace", "NS"},
               {"zom_port", 8031},
               {"service_user", "appuser"},
               {"create_backup", false},
               {"set_auth_secret", "auth"},
               {"deploy_frontend", false},
               {"rebuild_frontend", false},
               {"deploy_backend", true},
               {"public_api_key", "pub"},
               {"preserve_paths", "keep/"},
               {"run_migrations", true},
               {"auto_rollback", true},
               {"env_vars", {{"A", "1"}}},
               {"zom_timezone", "UTC"},
               {"deploy_branch", "feature/x"},
               {"deploy_preview", true},
               {"require_clean_tree", false},
               {"custom_routes", {"/x"}},
               {"web_server", "nginx"},
               {"app_project_id", "p1"},
               {"initiated_by_role_id", "r1"},
               {"initiated_by_role_label", "Ops"},
               {"initiated_by_source", "agent"},
               {"user_note", "note"},
               {"app_version", "1.2.3"},
               {"version_bump", "minor"},
               {"source_mode", "git_source"},
               {"git_source_server_folder", "/srv/git"},
               {"git_version_precommitted", true},
               {"security_headers_enabled", false},
               {"csp_extra_script_src", {"s.example"}},
               {"csp_extra_connect_src", {"c.example"}},
               {"csp_extra_frame_src", {"f.example"}},
               {"csp_extra_media_src", {"m.example"}},
               {"triggered_by_user", "ann"}};
  // Keys in a JSON object are unique, so equal sizes mean a field added to the schema fails here
  // until the body above gets a value for it.
  ASSERT_EQ(body.size(), deploy_request_schema()->fields.size()) << "one value per field";
  json checked = deploy_request_schema()->validate(body);
  // Validation and reading are called as two separate steps here, unlike parse_deploy_request, so
  // that the end of the test can hand the reader a body that validation would refuse.
  DeployRequest r = read_deploy_request(checked);
  // Covers all fields at once, but a pair of members swapped in both the reader and to_json would
  // cancel out. The checks below therefore look at the members directly.
  EXPECT_EQ(r.to_json(), body);
  // std::tie refers to the members without copying them, and the tuples compare position by
  // position. The expected optionals are spelled out so that an unset member cannot equal a plain
  // string.
  EXPECT_EQ(std::tie(r.host, r.port, r.username, r.password, r.private_key, r.connection_id, r.project_folder),
            std::make_tuple(std::string("203.0.113.7"), 2222, std::string("deploy"), std::optional<std::string>("pw"),
                            std::optional<std::string>("KEY"), std::optional<std::string>("c1"),
                            std::string("/home/me/app")));
  EXPECT_EQ(std::tie(r.remote_app_root, r.web_root, r.service_name, r.domain, r.route_prefix, r.namespace_,
                     r.service_user, r.version_bump),
            std::make_tuple(std::string("/srv/app"), std::string("/srv/web"), std::string("svc"),
                            std::string("app.example.com"), std::string("/r"), std::string("NS"),
                            std::string("appuser"), std::string("minor")));
  EXPECT_EQ(r.zom_port, 8031);
  // Both lists are in the same order and compared by position: the first three flags are false,
  // deploy_backend is the fourth and true, and so on to security_headers_enabled, which is false.
  EXPECT_EQ(std::vector<bool>({r.create_backup, r.deploy_frontend, r.rebuild_frontend, r.deploy_backend,
                               r.run_migrations, r.auto_rollback, r.deploy_preview, r.require_clean_tree,
                               r.git_version_precommitted, r.security_headers_enabled}),
            std::vector<bool>({false, false, false, true, true, true, true, false, true, false}));
  using O = std::optional<std::string>;
  // All fifteen expected texts differ, so a value that lands in a neighbouring member breaks the
  // comparison at that position.
  EXPECT_EQ(std::vector<O>({r.set_auth_secret, r.public_api_key, r.preserve_paths, r.zom_timezone, r.deploy_branch,
                            r.web_server, r.app_project_id, r.initiated_by_role_id, r.initiated_by_role_label,
                            r.initiated_by_source, r.user_note, r.app_version, r.source_mode,
                            r.git_source_server_folder, r.triggered_by_user}),
            std::vector<O>({"auth", "pub", "keep/", "UTC", "feature/x", "nginx", "p1", "r1", "Ops", "agent", "note",
                            "1.2.3", "git_source", "/srv/git", "ann"}));
  using OL = std::optional<L>;
  EXPECT_EQ(
      std::vector<OL>({r.domain_aliases, r.custom_routes, r.csp_extra_script_src, r.csp_extra_connect_src,
                       r.csp_extra_frame_src, r.csp_extra_media_src}),
      std::vector<OL>({L{"www.example.com"}, L{"/x"}, L{"s.example"}, L{"c.example"}, L{"f.example"}, L{"m.example"}}));
  EXPECT_EQ(r.env_vars, (std::map<std::string, std::string>{{"A", "1"}}));

  // Puts a value that validation refuses into a body that already passed. The reader returns it
  // untouched while the parser throws on the same body, which shows that the rejection comes from
  // the validation step and not from reading.
  checked["host"] = "";
  EXPECT_EQ(read_deploy_request(checked).host, "") << "taken as it is";
  EXPECT_THROW(parse_deploy_request(checked), http::ValidationError);
}

TEST(DeployRequestTest, ValidationTable) {
  // Opening of the message up to the quote; a case appends the value and "')". For "my app" the
  // text ends in (got: 'my app'). An empty path fails this check, not the one for absolute paths,
  // and its message ends in (got: '').
  const std::string kPathChars = "path must contain only letters, digits, '.', '_', '-', '/' (got: '";
  // Applies to remote_app_root and web_root; project_folder may be relative, so "projects/app"
  // passes. The character check comes first: "/var/www/my site" is absolute but gets the other
  // message. An empty segment in the middle is refused ("/opt//app"), slashes at the end are
  // allowed ("/opt/app//"), and a path of slashes alone is refused. Dots inside a name, as in
  // "my..app.v2", are not segments.
  const std::string kServerPath = "path must be an absolute server path without '.' or '..' segments (got: '";
  // One row of the table. Problems that belong to the body as a whole, such as migrations without
  // the backend or a bad preserve_paths item, are expected under the field "body" and not under
  // the field that caused them.
  struct Case {
    const char* what;
    // Laid over minimal() with with(), so a row names only what it is about.
    json changes;
    std::string field;    // empty: passes
    std::string message;  // exact
  };
  // Control characters cover more than line breaks: DEL, the C1 range (\xc2\x85 is U+0085 in
  // UTF-8) and NUL, whose string is built with an explicit length of 3 because a plain literal
  // would end at the zero byte. Password, private key and note are exempt from line breaks.
  // "main\nx" breaks the branch rule too but reports the control character, so that check runs
  // first. For preserve_paths the comma-separated items are checked one by one and the message
  // names only the bad item.
  const Case cases[] = {
      {"blank service name", {{"service_name", "   "}}, "", ""},
      {"null service name", {{"service_name", nullptr}}, "", ""},
      {"service name with a blank",
       {{"service_name", "zom app"}},
       "service_name",
       "service_name must contain only letters, digits, '.', '_', '-'"},
      {"service name with a slash",
       {{"service_name", "../x"}},
       "service_name",
       "service_name must contain only letters, digits, '.', '_', '-'"},
      {"empty project folder", {{"project_folder", ""}}, "project_folder", kPathChars + "')"},
      {"project folder with a blank", {{"project_folder", "my app"}}, "project_folder", kPathChars + "my app')"},
      {"relative project folder", {{"project_folder", "projects/app"}}, "", ""},
      {"root climbing out", {{"remote_app_root", "/opt/.."}}, "remote_app_root", kServerPath + "/opt/..')"},
      {"root of /", {{"remote_app_root", "/"}}, "remote_app_root", kServerPath + "/')"},
      {"root of //", {{"remote_app_root", "//"}}, "remote_app_root", kServerPath + "//')"},
      {"relative root", {{"remote_app_root", "opt/app"}}, "remote_app_root", kServerPath + "opt/app')"},
      {"root with //", {{"remote_app_root", "/opt//app"}}, "remote_app_root", kServerPath + "/opt//app')"},
      {"root with /./", {{"remote_app_root", "/opt/./app"}}, "remote_app_root", kServerPath + "/opt/./app')"},
      {"root ending //", {{"remote_app_root", "/opt/app//"}}, "", ""},
      {"root with one trailing /", {{"remote_app_root", "/opt/app/"}}, "", ""},
      {"root with dots inside a name", {{"remote_app_root", "/opt/my..app.v2"}}, "", ""},
      {"empty root", {{"remote_app_root", ""}}, "remote_app_root", kPathChars + "')"},
      {"web root climbing out", {{"web_root", "/var/www/../../etc"}}, "web_root", kServerPath + "/var/www/../../etc')"},
      {"web root with a blank", {{"web_root", "/var/www/my site"}}, "web_root", kPathChars + "/var/www/my site')"},
      {"domain with a line break",
       {{"domain", "a.example.com\nevil"}},
       "domain",
       "domain must not contain control characters"},
      {"alias with a carriage return",
       {{"domain_aliases", {"ok.example.com", "b.example.com\r"}}},
       "domain_aliases",
       "domain_aliases must not contain control characters"},
      {"route with a tab",
       {{"custom_routes", {"/api\t"}}},
       "custom_routes",
       "custom_routes must not contain control characters"},
      {"namespace with DEL", {{"namespace", "App\x7f"}}, "namespace", "namespace must not contain control characters"},
      {"timezone with a C1 control",
       {{"zom_timezone", "Europe/Berlin\xc2\x85"}},
       "zom_timezone",
       "zom_timezone must not contain control characters"},
      {"auth secret with NUL",
       {{"set_auth_secret", std::string("a\0b", 3)}},
       "set_auth_secret",
       "set_auth_secret must not contain control characters"},
      {"password, key and note may hold line breaks",
       {{"password", "p\nw"}, {"private_key", "-----BEGIN\nx\n-----END\n"}, {"user_note", "line 1\nline 2"}},
       "",
       ""},
      {"branch starting with -",
       {{"deploy_branch", "-x"}},
       "deploy_branch",
       "deploy_branch is not a valid branch name"},
      {"branch with ..", {{"deploy_branch", "a..b"}}, "deploy_branch", "deploy_branch is not a valid branch name"},
      {"branch with a line break",
       {{"deploy_branch", "main\nx"}},
       "deploy_branch",
       "deploy_branch must not contain control characters"},
      {"good branch", {{"deploy_branch", "release/1.2"}}, "", ""},
      {"blank host", {{"host", "  "}}, "host", "host must not be blank"},
      {"host with a line break", {{"host", "h\n"}}, "host", "host must not contain control characters"},
      {"no host", {{"host", nullptr}}, "host", "Input should be a valid string"},
      {"port as text", {{"port", "22"}}, "port", "Input should be a valid integer"},
      {"env var value not text", {{"env_vars", {{"A", 1}}}}, "env_vars", "env_vars.A: Input should be a valid string"},
      {"migrations without the backend",
       {{"run_migrations", true}, {"deploy_backend", false}},
       "body",
       "Database migrations require deploy_backend=true"},
      {"migrations with the backend", {{"run_migrations", true}}, "", ""},
      {"domain with a scheme",
       {{"domain", "https://app.example.com"}},
       "domain",
       "domain must be a host name without a scheme (no https://)"},
      {"alias with a scheme",
       {{"domain_aliases", {"ok.example.com", "http://www.example.com"}}},
       "domain_aliases",
       "domain_aliases must be a host name without a scheme (no https://)"},
      {"domain with a port", {{"domain", "app.example.com:8443"}}, "", ""},
      {"preserved items inside the app", {{"preserve_paths", "storage/, *.db, config/local.yaml"}}, "", ""},
      {"preserved item climbing out",
       {{"preserve_paths", "storage/,../../../../srv/victim/"}},
       "body",
       "preserve_paths must not hold \".\" or \"..\" components: ../../../../srv/victim/"},
      {"absolute preserved item",
       {{"preserve_paths", "/srv/victim"}},
       "body",
       "preserve_paths must be a path inside the framework folder: /srv/victim"},
      {"preserved item from the home folder",
       {{"preserve_paths", "~/x"}},
       "body",
       "preserve_paths must be a path inside the framework folder: ~/x"},
      {"preserved item with a dot step",
       {{"preserve_paths", "a/./b"}},
       "body",
       "preserve_paths must not hold \".\" or \"..\" components: a/./b"},
  };
  for (const auto& c : cases) {
    json errors = field_errors_of(with(minimal(), c.changes));
    // An empty field name marks a row that must pass; there is no message to compare, so the loop
    // goes on to the next row.
    if (c.field.empty()) {
      EXPECT_TRUE(errors.empty()) << c.what << ": " << errors.dump();
      continue;
    }
    // The change must cause exactly one error and no side effects on other fields. A failed ASSERT
    // ends the whole test, so later rows are not tried.
    ASSERT_EQ(errors.size(), 1u) << c.what << ": " << errors.dump();
    // Has to come before the lookup below: operator[] on a non-const json object inserts a null
    // for a key that is not there.
    ASSERT_TRUE(errors.contains(c.field)) << c.what << ": " << errors.dump();
    // Compares the whole array, so a value that breaks several rules still has to yield a single
    // message.
    EXPECT_EQ(errors[c.field], json::array({c.message})) << c.what;
  }

  // The table shows only that these values pass; here the result counts. Blank and null fall back
  // to the default, and outer blanks are removed before the character check, which would refuse
  // them: " svc.1_a-b " becomes "svc.1_a-b", while "zom app" fails.
  EXPECT_EQ(parse_deploy_request(with(minimal(), {{"service_name", "   "}})).service_name, "zom-myapp");
  EXPECT_EQ(parse_deploy_request(with(minimal(), {{"service_name", nullptr}})).service_name, "zom-myapp");
  EXPECT_EQ(parse_deploy_request(with(minimal(), {{"service_name", " svc.1_a-b "}})).service_name, "svc.1_a-b");

  // An absent key gives "Field required", whereas a null host in the table gives "Input should be
  // a valid string". The two cases must stay distinguishable.
  json missing = field_errors_of(json::object());
  for (const char* required : {"host", "username", "project_folder", "domain"})
    EXPECT_EQ(missing[required], json::array({"Field required"})) << required;
  // The cross-field check waits until every field passed.
  json both =
      field_errors_of(with(minimal(), {{"run_migrations", true}, {"deploy_backend", false}, {"service_name", "a b"}}));
  // Two things are wrong in this body, the service name and the migrations without a backend, but
  // only the first is reported.
  EXPECT_TRUE(both.contains("service_name"));
  EXPECT_FALSE(both.contains("body"));
}

// Sends bodies through a real route that declares the schema, to check the shape of the JSON
// answer and that the handler sees cleaned values.
TEST(DeployRequestTest, RouteAnswers422WithTheBodyLevelProblem) {
  http::App app;
  app.router()
      .post("/deploy-check",
            [](http::Request& req) {
              DeployRequest r = parse_deploy_request(req.valid_body());
              return http::Response::json_body(json{{"service_name", r.service_name}});
            })
      .body(deploy_request_schema());
  auto post = [&](const json& body) { return app.call(http::test_call("POST", "/deploy-check", body)); };
  http::Response bad = post(with(minimal(), {{"run_migrations", true}, {"deploy_backend", false}}));
  // Stops before the body is parsed, so an answer with another status prints its text instead of
  // failing on a missing key.
  ASSERT_EQ(bad.status, 422) << bad.body;
  EXPECT_EQ(json::parse(bad.body)["details"]["field_errors"],
            json({{"body", {"Database migrations require deploy_backend=true"}}}));
  // The handler echoes the name it was given, so a blank input answered with the default proves
  // that the fallback reaches route code.
  http::Response ok = post(with(minimal(), {{"service_name", " "}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["service_name"], "zom-myapp");
}

// Uses the installed git as the reference instead of a list of expected results, so
// is_valid_branch_name has to agree with it on every name here.
TEST(DeployRequestTest, BranchNamesAgreeWithGit) {
  // Two literals are split because a hex escape takes as many hex digits as follow: without the
  // break, the "be" of "ber" and the "b" after \x7f would become part of the escape.
  const char* names[] = {
      "main",
      "feature/x",
      "release/1.2.3",
      "x-",
      "@x",
      "x@",
      "a@b",
      "\xc3\xbc"
      "ber",
      "a.b",
      "a_b/c-d",
      "v1.0",
      "-x",
      "--end-of-options",
      "HEAD",
      "",
      "/a",
      "a/",
      "a//b",
      "a.",
      ".a",
      "a/.b",
      "a..b",
      "foo.lock",
      "a.lock/b",
      "a/b.lock/c",
      "a b",
      "a~b",
      "a^b",
      "a:b",
      "a?b",
      "a*b",
      "a[b",
      "a\\b",
      "a@{b",
      "@{-1}",
      "a\tb",
      "a\x7f"
      "b",
      "a/b/",
      "refs/heads/x",
      "x/HEAD",
  };
  // Outside any repository: inside one, git resolves "@{-1}" to the branch checked out before.
  testing_support::TempDir outside;
  for (const char* name : names) {
    process::SpawnSpec launch;
    // The name is an argument of its own, so blanks, "*" and backslashes need no quoting.
    launch.argv = {"git", "check-ref-format", "--branch", name};
    launch.cwd = outside.path();
    // Only the exit status counts, so both output streams are dropped.
    launch.out = process::SpawnSpec::Stream::kNull;
    launch.err = process::SpawnSpec::Stream::kNull;
    auto result = process::run_to_completion(launch, std::chrono::seconds(10));
    // Without git the test fails here with the start error; it is not skipped.
    ASSERT_TRUE(result.started) << result.start_error;
    // The status is an optional that the next line dereferences, so it must be known to hold a
    // value.
    ASSERT_TRUE(result.exit_status);
    EXPECT_EQ(is_valid_branch_name(name), *result.exit_status == 0) << "'" << name << "'";
  }
  // Git takes "@" (it reads it as HEAD); a deploy branch must name a branch.
  EXPECT_FALSE(is_valid_branch_name("@"));
}

// Covers three helpers that work on raw JSON or text and not on a parsed DeployRequest, so they
// have to cope with nulls, blanks and other shapes themselves.
TEST(DeployRequestTest, InitiatorAttributionAndProjectScope) {
  using opt = std::optional<std::string>;
  struct Case {
    json body;
    opt want;
  };
  // The first non-blank value wins, in the order triggered_by_user, role label, source, and is
  // trimmed: null, "" and " ui " give "ui". A source of "internal" names nobody, also with blanks
  // around it. A body that is not an object gives none instead of throwing.
  const Case cases[] = {
      {{{"triggered_by_user", " ann "}, {"initiated_by_role_label", "Reviewer"}}, "ann"},
      {{{"triggered_by_user", "  "}, {"initiated_by_role_label", " Reviewer "}}, "Reviewer"},
      {{{"triggered_by_user", nullptr}, {"initiated_by_role_label", ""}, {"initiated_by_source", " ui "}}, "ui"},
      {{{"initiated_by_source", "internal"}}, std::nullopt},
      {{{"initiated_by_source", " internal "}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_triggered_by_user(c.body), c.want) << c.body.dump();

  // Only the attribution keys that hold text are carried over, so the blank label and host
  // disappear. Unlike the helper above, this one keeps values as they are: " r1 " retains its
  // blanks.
  json attribution = attribution_of({{"initiated_by_role_id", " r1 "},
                                     {"initiated_by_role_label", "   "},
                                     {"initiated_by_source", "ui"},
                                     {"host", "h"}});
  EXPECT_EQ(attribution, json({{"initiated_by_role_id", " r1 "}, {"initiated_by_source", "ui"}}));
  // A null value is left out altogether, not copied as null.
  EXPECT_EQ(attribution_of(json{{"initiated_by_role_id", nullptr}}), json::object());

  // Here the id is trimmed. With a blank or missing id the key stays and holds null, in contrast
  // to attribution_of, which drops such keys.
  EXPECT_EQ(project_scope_of(" p1 "), json({{"app_project_id", "p1"}}));
  EXPECT_EQ(project_scope_of("  "), json({{"app_project_id", nullptr}}));
  EXPECT_EQ(project_scope_of(std::nullopt), json({{"app_project_id", nullptr}}));
}

}  // namespace
}  // namespace zom::deploy
