// Environment-variable maps and project records: trimming, duplicates, shapes, stability.
#include "lockwyn_fixture.h"

namespace lockwyn_test {
namespace {

using lockwyn::Error;
using lockwyn::Json;

// Lists names in iteration order, so the tests can check positions as well as content.
std::vector<std::string> Names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

class lockwyn_env_vars : public LockwynTest {};

TEST_F(lockwyn_env_vars, SealTrimsNamesDropsBlanksAndKeepsEnvelopes) {
  // Sealed beforehand so that the very same envelope can be looked for afterwards; sealing the
  // text anew would draw another IV and give another ciphertext.
  const Json existing = lockwyn::encrypt_secret("already sealed");
  // Mixes padded and blank names with null, zero, false, numbers and an existing envelope.
  // "PADDED" shows that spaces are trimmed from names but kept in values.
  const Json input = {{" API_KEY ", "v1"},  {"   ", "dropped"},
                      {"", "dropped too"},  {"NULL_VALUE", nullptr},
                      {"SEALED", existing}, {"ZERO", 0},
                      {"FALSE", false},     {"PORT", 8080},
                      {"RATIO", 0.25},      {"PADDED", "  kept as is  "}};
  const Json before = input;
  Json sealed = lockwyn::encrypt_env_vars(input);

  EXPECT_EQ(input, before);
  // Ten members go in and eight come out: the two blank names are dropped and the rest keep their
  // order.
  EXPECT_EQ(Names(sealed),
            (std::vector<std::string>{"API_KEY", "NULL_VALUE", "SEALED", "ZERO", "FALSE", "PORT", "RATIO", "PADDED"}));
  // Null, 0 and false are sealed as empty text, not left out or left plain.
  for (const auto& item : sealed.items()) EXPECT_TRUE(lockwyn::is_secret_envelope(item.value())) << item.key();
  EXPECT_EQ(sealed["SEALED"], existing);

  const Json opened = lockwyn::decrypt_env_vars(sealed);
  // Opening returns text only: 8080 comes back as "8080", and null, 0 and false all come back as
  // "".
  const Json expected = {
      {"API_KEY", "v1"}, {"NULL_VALUE", ""}, {"SEALED", "already sealed"}, {"ZERO", ""}, {"FALSE", ""},
      {"PORT", "8080"},  {"RATIO", "0.25"},  {"PADDED", "  kept as is  "}};
  EXPECT_EQ(opened, expected);
  EXPECT_EQ(opened.dump(), expected.dump());  // same order too
}

TEST_F(lockwyn_env_vars, LaterDuplicateWinsInTheFirstPlace) {
  // Three names trim to "A". The first fixes its place before "B" and the last supplies the value.
  const Json input = {{"A", "first"}, {"B", "b"}, {" A ", "second"}, {"A\t", "third"}};
  Json sealed = lockwyn::encrypt_env_vars(input);
  EXPECT_EQ(Names(sealed), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(lockwyn::decrypt_secret(sealed["A"]), "third");

  // Opening applies the same trimming and duplicate rule to values that were never sealed.
  const Json plain_opened = lockwyn::decrypt_env_vars(input);
  EXPECT_EQ(plain_opened.dump(), R"({"A":"third","B":"b"})");
}

// For input that is not an object, sealing hands it back, opening gives an empty object and
// secret_keys gives an empty array.
TEST_F(lockwyn_env_vars, OtherShapes) {
  struct Case {
    const char* name;
    Json value;
  };
  const std::vector<Case> cases = {
      {"array", Json::array({"A", "B"})}, {"text", "A=1"}, {"null", nullptr}, {"number", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lockwyn::encrypt_env_vars(c.value), c.value);
    EXPECT_EQ(lockwyn::decrypt_env_vars(c.value), Json::object());
    EXPECT_EQ(lockwyn::secret_keys(c.value), Json::array());
  }
  EXPECT_EQ(lockwyn::encrypt_env_vars(Json::object()), Json::object());
}

TEST_F(lockwyn_env_vars, OpeningFailsAsAWholeWhenOneValueDoesNotOpen) {
  // Sealed directly with kVectorKey, which has to differ from the key in use here for opening to
  // fail.
  const Json foreign = Envelope(lockwyn::testing::fernet_seal(kVectorKey, "foreign", 1, VectorIv()));
  // The bad value comes last, so the two before it have already been opened when the error arises,
  // yet nothing of them is returned.
  const Json input = {{"GOOD", lockwyn::encrypt_secret("fine")}, {"PLAIN", "plain"}, {"BAD", foreign}};
  Error e = ExpectError(Error::Kind::kDecrypt, [&] { lockwyn::decrypt_env_vars(input); });
  // The message is the fixed one and does not say which member failed.
  EXPECT_EQ(std::string(e.what()), lockwyn::kDecryptFailedMessage);
}

TEST_F(lockwyn_env_vars, SecretKeysAreTheNonBlankNamesUntrimmedInCodePointOrder) {
  // The expected order follows the first bytes: space 0x20, 'B' 0x42, 'b' 0x62, 'z' 0x7a, and 0xc3
  // for "é". Comparing signed chars would put "é" first.
  const Json input = {{"b", 1}, {" a ", 2}, {"  ", 3}, {"B", 4}, {"é", 5}, {"z", 6}, {"", 7}, {"\t", 8}};
  EXPECT_EQ(lockwyn::secret_keys(input), Json::array({" a ", "B", "b", "z", "é"}));
  EXPECT_EQ(lockwyn::secret_keys(Json::object()), Json::array());
}

class lockwyn_projects : public LockwynTest {};

// envVars sits between two other members, so a map that was removed and appended again would show
// up as a changed order.
Json SampleProject(const std::string& id, Json env_vars) {
  return {{"id", id},
          {"name", "Project " + id},
          {"deployConfig", {{"host", "example.org"}, {"envVars", std::move(env_vars)}, {"port", 22}}},
          {"tags", Json::array({"a", "b"})}};
}

TEST_F(lockwyn_projects, SealsOnlyTheEnvironmentMapOfACopy) {
  const Json project = SampleProject("p1", {{" DB_PASSWORD ", "hunter2"}, {"EMPTY", ""}});
  const Json before = project;
  Json sealed = lockwyn::encrypt_project_deploy_secrets(project);

  EXPECT_EQ(project, before);
  // With envVars taken out of both sides, comparing the dumps covers the values and the member
  // order of everything else.
  Json without_env = sealed;
  without_env["deployConfig"].erase("envVars");
  Json expected_rest = before;
  expected_rest["deployConfig"].erase("envVars");
  EXPECT_EQ(without_env.dump(), expected_rest.dump());
  EXPECT_EQ(Names(sealed["deployConfig"]), (std::vector<std::string>{"host", "envVars", "port"}));
  // The name is trimmed and the empty value keeps its member.
  EXPECT_EQ(Names(sealed["deployConfig"]["envVars"]), (std::vector<std::string>{"DB_PASSWORD", "EMPTY"}));
  EXPECT_EQ(lockwyn::decrypt_project_env_vars(sealed), Json({{"DB_PASSWORD", "hunter2"}, {"EMPTY", ""}}));
}

TEST_F(lockwyn_projects, RecordsWithoutASealableMapComeBackEqual) {
  // Each record breaks the path to deployConfig.envVars at a different point: no config, a config
  // that is text, no envVars, and envVars as an array or null. None of these is an error.
  const std::vector<Json> projects = {
      {{"id", "no config"}},
      {{"id", "config not object"}, {"deployConfig", "text"}},
      {{"id", "no envVars"}, {"deployConfig", {{"host", "h"}}}},
      {{"id", "envVars array"}, {"deployConfig", {{"envVars", Json::array({"A=1"})}}}},
      {{"id", "envVars null"}, {"deployConfig", {{"envVars", nullptr}}}},
  };
  for (const auto& p : projects) {
    EXPECT_EQ(lockwyn::encrypt_project_deploy_secrets(p).dump(), p.dump());
    EXPECT_EQ(lockwyn::decrypt_project_env_vars(p), Json::object()) << p.dump();
  }
  // Here the two directions differ: sealing rejects a record that is not an object, while opening
  // treats it as having no variables.
  for (const Json& not_object : {Json("p"), Json::array(), Json(nullptr), Json(5)}) {
    ExpectError(Error::Kind::kInvalidArgument, [&] { lockwyn::encrypt_project_deploy_secrets(not_object); });
    EXPECT_EQ(lockwyn::decrypt_project_env_vars(not_object), Json::object());
  }
}

TEST_F(lockwyn_projects, ListsKeepTheirOrderAndFailAsAWhole) {
  // One record with a secret, one with an empty map and one without a config, so passing through
  // untouched is covered along with sealing.
  const Json projects =
      Json::array({SampleProject("p1", {{"A", "1"}}), SampleProject("p2", Json::object()), {{"id", "p3"}}});
  Json sealed = lockwyn::encrypt_projects_deploy_secrets(projects);
  ASSERT_EQ(sealed.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sealed[i]["id"], projects[i]["id"]);
  EXPECT_TRUE(lockwyn::is_secret_envelope(sealed[0]["deployConfig"]["envVars"]["A"]));
  EXPECT_EQ(lockwyn::encrypt_projects_deploy_secrets(Json::array()), Json::array());

  // The bad record is last, so the valid ones are processed before the call throws.
  Json with_text = projects;
  with_text.push_back("not a project");
  ExpectError(Error::Kind::kInvalidArgument, [&] { lockwyn::encrypt_projects_deploy_secrets(with_text); });
  // An object keyed by id is refused even though the value in it is a valid record.
  ExpectError(Error::Kind::kInvalidArgument, [&] {
    lockwyn::encrypt_projects_deploy_secrets(Json::object({{"p1", projects[0]}}));
  });
}

TEST_F(lockwyn_projects, SealingSealedDataReturnsAnEqualValue) {
  // The first pass has work to do: " TOKEN " is trimmed, the blank name dropped and the number 5
  // turned into text. The second must find nothing to change.
  const Json raw = Json::array({SampleProject("p1", {{" TOKEN ", "abc"}, {"N", 5}, {" ", "x"}}),
                                SampleProject("p2", {{"PLAIN", "  spaced "}}),
                                {{"id", "p3"}}});
  const Json once = lockwyn::encrypt_projects_deploy_secrets(raw);
  // Equality holds only because envelopes are passed through; sealing any value again would use a
  // new IV and change its ciphertext.
  const Json twice = lockwyn::encrypt_projects_deploy_secrets(once);
  EXPECT_EQ(twice, once);
  EXPECT_EQ(twice.dump(), once.dump());
  EXPECT_EQ(lockwyn::encrypt_env_vars(once[0]["deployConfig"]["envVars"]).dump(),
            once[0]["deployConfig"]["envVars"].dump());
  // Opening after two passes gives the plain values, which shows that no second layer was added.
  EXPECT_EQ(lockwyn::decrypt_project_env_vars(twice[0]), Json({{"TOKEN", "abc"}, {"N", "5"}}));
  EXPECT_EQ(lockwyn::decrypt_project_env_vars(twice[1]), Json({{"PLAIN", "  spaced "}}));
}

// An empty object stands for a missing or misshapen map only. A value that cannot be opened still
// throws, so callers can tell the two apart.
TEST_F(lockwyn_projects, OpeningPassesTheDecryptionErrorThrough) {
  const Json foreign = Envelope(lockwyn::testing::fernet_seal(kVectorKey, "x", 1, VectorIv()));
  ExpectError(Error::Kind::kDecrypt, [&] { lockwyn::decrypt_project_env_vars(SampleProject("p", {{"K", foreign}})); });
}

}  // namespace
}  // namespace lockwyn_test
