// A user's stored files between organisations (self-host, in process): an administrator reaches the
// folders of its own organisation's accounts; every /files route answers an administrator of another
// organisation, or one without any, on such a folder exactly as on a user id nobody has.
#include <gtest/gtest.h>

#include "db/tables.h"
#include "services/org_module_testing.h"
#include "support/testing.h"

namespace zom::files {
FeatureModule module();
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class FilesBetweenOrganisations : public module_testing::OrgModuleTest {
 protected:
  FilesBetweenOrganisations() : OrgModuleTest([](Environment& env, const fs::path&) { env.mode = "self-host"; }) {}

  void SetUp() override {
    mount(module(), "files-organisations-test-secret-0123456789");
    auto session = adapter->get_session();
    // amos: a member of alice's organisation; nemo: an administrator without an organisation.
    for (const std::string& id : {amos, nemo})
      db::insert_row(*session, db::Dialect::kSqlite, "users",
                     {{"id", id}, {"username", "user-" + id}, {"hashed_password", "x"}});
    db::insert_row(*session, db::Dialect::kSqlite, "organization_members",
                   {{"org_id", "org-a"}, {"user_id", amos}, {"org_role", "member"}});
    session->commit();
    testing_support::write_file(tmp.path() / "storage" / note_path(amos), "amos's note");
  }

  // An administrator's token that may also read and write.
  std::string admin(const std::string& user_id) {
    return services.auth_manager.get().create_access_token(
        json{{"sub", "user-" + user_id},
             {"user_id", user_id},
             {"role", "admin"},
             {"permissions", {"can_manage_users", "can_query", "can_execute"}}});
  }

  // The error text of an answer (the rest of an error body names the time and the path).
  static std::string error_of(const std::pair<int, std::string>& answer) {
    json body = json::parse(answer.second, nullptr, false);
    return body.is_object() ? body.value("error", "") : answer.second;
  }

  static std::string note_path(const std::string& key) {
    return "app_workspace/users/user_" + key + "/attachments/note.txt";
  }

  // `method` `path`, with the file part `backup_file` when `archive` is given.
  std::pair<int, std::string> send(const std::string& method, const std::string& path, const std::string& tok,
                                   bool archive = false) {
    http::Request r = local_request(method, path, tok);
    auto q = path.find('?');
    if (q != std::string::npos) {
      r.path = path.substr(0, q);
      r.query_string = path.substr(q + 1);
      auto eq = r.query_string.find('=');
      r.query.emplace(r.query_string.substr(0, eq), r.query_string.substr(eq + 1));
    }
    if (archive) {
      fs::path part = tmp.path() / "upload.tgz";  // the frame's own copy of the part: no archive at all
      testing_support::write_file(part, "not an archive");
      r.files["backup_file"] = http::UploadedFile{part, "backup.tgz", "application/gzip", fs::file_size(part)};
    }
    http::Response res = app.handle(r);
    return {res.status, res.body};
  }

  const std::string amos = "dddddddd-0000-0000-0000-000000000004";
  const std::string nemo = "eeeeeeee-0000-0000-0000-000000000005";
  const std::string nobody = "ffffffff-0000-0000-0000-000000000006";  // no account has this id
};

TEST_F(FilesBetweenOrganisations, AnotherOrganisationsUserIsAnUnknownUserToAnAdministrator) {
  struct Route {
    const char* method;
    std::string path;  // "{u}" for the user id
    bool archive = false;
  };
  const std::vector<Route> routes = {
      {"GET", "/files/{u}/list"},
      {"GET", "/files/{u}/storage/info"},
      {"GET", "/files/export/{u}.tgz"},
      {"GET", "/files/export/{u}.zip"},
      {"GET", "/files/export/{u}/project/p1/download.tgz"},
      {"GET", "/files/export/{u}/list/l1/download.zip"},
      {"POST", "/files/import/{u}/list", true},
      {"POST", "/files/import/{u}", true},
      {"POST", "/files/{u}/backup"},
      {"POST", "/files/{u}/restore?backup_path=backup_user_{u}_20260101"},
      {"DELETE", "/files/{u}/" + note_path("{u}")},
  };
  auto with_user = [](std::string path, const std::string& user) {
    for (auto at = path.find("{u}"); at != std::string::npos; at = path.find("{u}", at + user.size()))
      path.replace(at, 3, user);
    return path;
  };
  for (const auto& [who, tok] : {std::pair{"B's administrator", admin(bob)},
                                 std::pair{"an administrator without an organisation", admin(nemo)}}) {
    for (const auto& r : routes) {
      auto on_amos = send(r.method, with_user(r.path, amos), tok, r.archive);
      auto on_nobody = send(r.method, with_user(r.path, nobody), tok, r.archive);
      EXPECT_EQ(on_amos.first, 404) << who << ": " << r.method << " " << r.path << ": " << on_amos.second;
      EXPECT_EQ(on_amos.first, on_nobody.first) << who << ": " << r.method << " " << r.path;
      EXPECT_EQ(error_of(on_amos), error_of(on_nobody)) << who << ": " << r.method << " " << r.path;
    }
  }
  // The folder of A's member is as it was.
  EXPECT_EQ(testing_support::read_file(tmp.path() / "storage" / note_path(amos)), "amos's note");

  // A's administrator reaches it, and everyone their own folder.
  EXPECT_EQ(send("GET", with_user("/files/{u}/list", amos), admin(alice)).first, 200);
  EXPECT_EQ(send("GET", with_user("/files/export/{u}.tgz", amos), admin(alice)).first, 200);
  auto import = send("POST", with_user("/files/import/{u}", amos), admin(alice), true);
  EXPECT_EQ(import.first, 400) << import.second;  // past the access check: the archive is refused
  EXPECT_EQ(send("GET", with_user("/files/{u}/list", bob), admin(bob)).first, 200);
  EXPECT_EQ(send("GET", with_user("/files/{u}/list", nemo), admin(nemo)).first, 200);
  // A member is no administrator: another member's folder stays closed.
  EXPECT_EQ(send("GET", with_user("/files/{u}/list", amos), token(alice, "standard")).first, 403);
}

TEST_F(FilesBetweenOrganisations, AnUnsignedAddressServesAnotherOrganisationsFileAsAbsent) {
  const std::string amos_file = "/files/" + amos + "/" + note_path(amos);
  const std::string nobodys_file = "/files/" + nobody + "/" + note_path(nobody);
  EXPECT_EQ(send("GET", amos_file, admin(alice)).first, 200);
  for (const std::string& tok : {admin(bob), admin(nemo)}) {
    auto on_amos = send("GET", amos_file, tok);
    EXPECT_EQ(on_amos.first, 404) << on_amos.second;
    auto on_nobody = send("GET", nobodys_file, tok);
    EXPECT_EQ(on_amos.first, on_nobody.first);
    EXPECT_EQ(error_of(on_amos), error_of(on_nobody));
  }
  // Its owner reads it.
  EXPECT_EQ(send("GET", amos_file, token(amos)).first, 200);
}

}  // namespace
}  // namespace zom::files
