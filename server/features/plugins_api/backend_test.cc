// The script plugin routes of the built backend over HTTP: a real multipart upload of two files, a
// run that leaves a file in the session, its download, and the self-host sign-in and administrator rules.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::plugins_api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::write_file;

// The plugin folder and the temporary folder both lie in `tmp`, so `tmp` must outlive the backend.
// The temp folder is made first because TMPDIR has to name an existing directory.
std::unique_ptr<Backend> start(const testing_support::TempDir& tmp, const std::string& mode) {
  fs::create_directories(tmp / "temp");
  testing_support::BackendOptions o;
  o.config_yaml = testing_support::test_config_yaml();
  o.env = {{"TESSARYN_PLUGINS_DIR", (tmp / "plugins").string()},
           {"TMPDIR", (tmp / "temp").string()},
           {"TESSARYN_MODE", mode}};
  return std::make_unique<Backend>(o);
}

// The script joins the files it gets as arguments and writes the result to the folder named by the
// "out" input, which it reads from the environment as PLUGIN_INPUT_OUT.
void writer_plugin(const testing_support::TempDir& tmp) {
  write_file(tmp / "plugins/writer/plugin.json",
             json{{"id", "writer"},
                  {"name", "Writer"},
                  {"script", "run.sh"},
                  {"inputs", json::array({{{"id", "docs"}, {"type", "files"}}, {{"id", "out"}, {"type", "text"}}})}}
                 .dump());
  write_file(tmp / "plugins/writer/run.sh", "cat \"$@\" > \"$PLUGIN_INPUT_OUT/out.txt\"\n");
}

// An empty token sends no Authorization header at all, which is how the tests act as a caller who
// is not signed in.
JsonAnswer upload(const Backend& b, const std::string& token, const httplib::MultipartFormDataItems& items) {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return JsonCaller::answer_of(b.client()->Post("/api/plugins/upload-files", h, items));
}

TEST(PluginsBackendTest, UploadRunAndDownloadOverHttp) {
  testing_support::TempDir tmp;
  writer_plugin(tmp);
  auto b = start(tmp, "local");
  JsonCaller c{b.get(), ""};

  // Both parts carry the same file name on purpose: the second must be stored as a_1.txt and not
  // replace the first. The trailing space in "one " makes the joined result "one two", which also
  // proves the order.
  JsonAnswer up = upload(*b, "", {{"files", "one ", "a.txt", "text/plain"}, {"files", "two", "a.txt", "text/plain"}});
  ASSERT_EQ(up.status, 200) << up.raw;
  fs::path session = up.body["session_dir"].get<std::string>();
  ASSERT_EQ(up.body["paths"].size(), 2u);
  EXPECT_EQ(up.body["paths"][1], (session / "a_1.txt").string());
  EXPECT_EQ(testing_support::read_file(session / "a_1.txt"), "two");

  // "out" is the session folder itself, so the file the script writes lands where the run looks
  // for results.
  JsonAnswer ran = c.post("/api/plugins/run", {{"plugin_id", "writer"},
                                               {"inputs", {{"docs", up.body["paths"]}, {"out", session.string()}}},
                                               {"session_dir", session.string()}});
  ASSERT_EQ(ran.status, 200) << ran.raw;
  // Exactly one entry: the two uploads in the same folder must not be listed as output.
  ASSERT_EQ(ran.body["output_files"].size(), 1u) << ran.raw;
  std::string url = ran.body["output_files"][0]["url"];

  auto got = b->client()->Get(url.c_str());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "one two");
  EXPECT_EQ(got->get_header_value("Content-Disposition").rfind("attachment", 0), 0u);
  EXPECT_EQ(got->get_header_value("X-Content-Type-Options"), "nosniff");
  // The session may go shortly after the download has been answered, so its removal is polled for
  // up to 500 × 10 ms = 5 s before the check.
  for (int i = 0; i < 500 && fs::exists(session); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(session));
  // The same link worked a moment ago, so a 404 now shows that it ends with the session.
  EXPECT_EQ(b->client()->Get(url.c_str())->status, 404);
}

TEST(PluginsBackendTest, SelfHostSignInThenAdministrators) {
  testing_support::TempDir tmp;
  writer_plugin(tmp);
  auto b = start(tmp, "self-host");
  // The administrator has to sign up first; the second account is expected to be an ordinary one.
  JsonCaller admin{b.get(), testing_support::sign_up_and_sign_in(*b, "admin@example.com")};
  JsonCaller plain{b.get(), testing_support::sign_up_and_sign_in(*b, "plain@example.com")};
  JsonCaller nobody{b.get(), ""};

  EXPECT_EQ(nobody.get("/api/plugins/list").status, 401);
  EXPECT_EQ(upload(*b, "", {{"files", "x", "a.txt", "text/plain"}}).status, 401);
  // Listing is open to each signed-in user; only running and uploading are refused below.
  EXPECT_EQ(plain.get("/api/plugins/list").body["plugins"].size(), 1u);
  JsonAnswer refused = plain.post("/api/plugins/run", {{"plugin_id", "writer"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            json({{"status", "error"}, {"error", "Only administrators can run or manage script plugins."}}));
  // The two uploads differ in the token alone, so the role decides between 403 and 200.
  EXPECT_EQ(upload(*b, plain.token, {{"files", "x", "a.txt", "text/plain"}}).status, 403);
  EXPECT_EQ(upload(*b, admin.token, {{"files", "x", "a.txt", "text/plain"}}).status, 200);
}

}  // namespace
}  // namespace zom::plugins_api
