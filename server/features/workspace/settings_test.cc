// Settings, storage use, avatars and backgrounds from outside, against the built backend.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "base/encoding.h"
#include "services/storage/storage_test_util.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::workspace {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Answer = testing_support::JsonAnswer;
using storage::testing::decode_file;
using storage::testing::make_image;
using testing_support::Backend;

// Sends HTTP requests to a running backend and compares the answers with the files it leaves in
// its storage folder. The fixture starts one backend for the whole suite and signs up two ordinary
// users; their tokens authorise requests, while their ids lead to their folders. Tests go through
// call and save, then read settings.json and the images directly. Because backend, users and files
// outlive a single test, a test must not count on an empty folder, and leftovers that would
// disturb another one have to be removed.
std::string error_of(const Answer& a) { return a.body.is_object() ? a.body.value("error", "") : a.raw; }

// The subtype is inserted unchecked, so tests can send malformed ones. data_url("gif", "GIF89a")
// gives "data:image/gif;base64,R0lGODlh".
std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:image/" + type + ";base64," + auth::base64_encode(bytes);
}

// Every regular file under a folder, relative to it.
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  // A default-built iterator is the end mark. Folders that are links are not entered, which is the
  // iterator's default, so what they point to is not listed.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.insert(it->path().lexically_relative(dir).string());
  return out;
}

class WorkspaceImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::BackendOptions o;
    o.config_yaml = testing_support::test_config_yaml();
    backend = new Backend(o);
    auto person = [](const std::string& email, std::string& token, std::string& id) {
      token = testing_support::sign_up_and_sign_in(*backend, email);
      id = testing_support::user_id_of_token(token);
    };
    // Not kept beyond this function: the account only takes the administrator's place, so that Bea
    // and Cai are ordinary users.
    std::string admin_token, admin_id;
    person("admin@example.com", admin_token, admin_id);  // the first account is the administrator
    person("bea@example.com", bea_token, bea_id);
    person("cai@example.com", cai_token, cai_id);
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }

  // Leave the token empty for a request without sign-in. Only GET and DELETE are told apart; any
  // other method name is sent as POST with the body.
  static Answer call(const std::string& token, const std::string& method, const std::string& path,
                     const std::string& body = "", const std::string& type = "application/json") {
    auto c = backend->client();
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    if (method == "GET") return testing_support::JsonCaller::answer_of(c->Get(path.c_str(), h));
    if (method == "DELETE") return testing_support::JsonCaller::answer_of(c->Delete(path.c_str(), h));
    return testing_support::JsonCaller::answer_of(c->Post(path.c_str(), h, body, type.c_str()));
  }
  // The key goes into the address without escaping, so it has to consist of characters that are
  // valid there. The value is wrapped as setting_value, the only member of the body.
  static Answer save(const std::string& token, const std::string& key, const json& value) {
    return call(token, "POST", "/workspace/settings?setting_key=" + key, json{{"setting_value", value}}.dump());
  }
  // Parses the file anew at each call and so shows what was persisted, not what the server
  // answers. Content that is not JSON makes parse throw.
  static json settings_file(const std::string& id) {
    return json::parse(testing_support::read_file(user_dir(id) / "settings.json"));
  }
  static fs::path storage_dir() { return backend->dir() / "storage"; }
  static fs::path user_dir(const std::string& key) {
    return storage_dir() / "app_workspace" / "users" / ("user_" + key);
  }

  static Backend* backend;
  static std::string bea_token, bea_id, cai_token, cai_id;
};

Backend* WorkspaceImages::backend = nullptr;
std::string WorkspaceImages::bea_token, WorkspaceImages::bea_id, WorkspaceImages::cai_token, WorkspaceImages::cai_id;

TEST_F(WorkspaceImages, SettingsAreSavedListedAndDeleted) {
  ASSERT_EQ(save(bea_token, "theme", "dark").status, 200);
  auto saved = save(bea_token, "greeting", {{"text", "Grüße"}, {"n", 2}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body, (json{{"success", true}, {"message", "Setting greeting saved"}}));
  // Absent setting_value stores null.
  ASSERT_EQ(call(bea_token, "POST", "/workspace/settings?setting_key=empty", "{}").status, 200);

  auto listed = call(bea_token, "GET", "/workspace/settings");
  ASSERT_EQ(listed.status, 200);
  // Collected by key because the order of the records is not under test, and other tests may have
  // left Bea further settings.
  json by_key = json::object();
  for (const auto& rec : listed.body) by_key[rec["setting_key"].get<std::string>()] = rec["setting_value"];
  EXPECT_EQ(by_key["theme"], "dark");
  EXPECT_EQ(by_key["greeting"], (json{{"text", "Grüße"}, {"n", 2}}));
  EXPECT_TRUE(by_key.contains("empty") && by_key["empty"].is_null());

  // Written compact, with non-ASCII characters escaped.
  std::string text = testing_support::read_file(user_dir(bea_id) / "settings.json");
  // The raw text is searched, since parsing would turn the escapes back into letters: ü is U+00FC
  // and ß is U+00DF. The members also stand in the order sent, "text" before "n", which sorting
  // would reverse.
  EXPECT_NE(text.find(R"("greeting":{"text":"Gr\u00fc\u00dfe","n":2})"), std::string::npos) << text;

  auto gone = call(bea_token, "DELETE", "/workspace/settings/theme");
  EXPECT_EQ(gone.body, (json{{"success", true}, {"message", "Setting theme deleted"}}));
  EXPECT_FALSE(settings_file(bea_id).contains("theme"));
  auto again = call(bea_token, "DELETE", "/workspace/settings/theme");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, (json{{"success", true}, {"message", "Setting theme not found"}}));

  // Refusals: no sign-in, no key, a body that is not JSON.
  EXPECT_EQ(call("", "GET", "/workspace/settings").status, 401);
  EXPECT_EQ(call(bea_token, "POST", "/workspace/settings", R"({"setting_value":1})").status, 422);
  EXPECT_EQ(call(bea_token, "POST", "/workspace/settings?setting_key=x", "{not json").status, 422);
  // The malformed body came with the key x, so a trace of x would mean that part of the request
  // was stored.
  EXPECT_FALSE(settings_file(bea_id).contains("x"));
}

// A settings file someone else wrote is never lost to the next save: valid JSON that is not an object
// is refused (500, file unchanged); a file that does not parse is kept aside before the new one.
TEST_F(WorkspaceImages, ForeignSettingsFilesAreNeverOverwritten) {
  const fs::path file = user_dir(cai_id) / "settings.json";
  fs::create_directories(file.parent_path());
  testing_support::write_file(file, "[1,2,3]");
  // A named setting cannot be put into an array, so update_settings throws and save_setting passes
  // the error on, which ends as status 500.
  EXPECT_EQ(save(cai_token, "theme", "dark").status, 500);
  EXPECT_EQ(testing_support::read_file(file), "[1,2,3]");

  testing_support::write_file(file, "{not json");
  ASSERT_EQ(save(cai_token, "theme", "dark").status, 200);
  EXPECT_EQ(settings_file(cai_id).value("theme", ""), "dark");
  int kept = 0;
  // The copy's full name is not known here, so it is found by its prefix. The comparison yields 0
  // or 1, so kept counts only copies with the old text intact.
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind("settings.json.unreadable-", 0) == 0)
      kept += testing_support::read_file(e.path()) == "{not json";
  EXPECT_EQ(kept, 1);
  fs::remove(file);
}

TEST_F(WorkspaceImages, AvatarIsStoredSquareAndServedOpenly) {
  // WebP first, so that the PNG is the newest even within the same second (names sort by stamp, then
  // "png" after "jpeg").
  auto webp =
      save(bea_token, "user_profile", {{"name", "Bea"}, {"avatar", data_url("webp", make_image(300, 200, ".webp"))}});
  ASSERT_EQ(webp.status, 200) << webp.raw;
  std::string jpeg_path = settings_file(bea_id)["user_profile"]["avatar"].get<std::string>();
  // WebP is not among the subtypes that are kept, so avatar_target turned it into "jpeg".
  EXPECT_EQ(fs::path(jpeg_path).extension(), ".jpeg");
  auto j = decode_file(jpeg_path);
  // A 300 by 200 picture is squared to its shorter side and not enlarged to 512, while the 1024 by
  // 768 one below comes down to the limit. The loader shows that the content is JPEG too, not just
  // the name.
  EXPECT_EQ(std::make_tuple(j.width, j.height, j.loader), std::make_tuple(200, 200, std::string("jpegload")));

  ASSERT_EQ(save(bea_token, "user_profile", {{"avatar", data_url("png", make_image(1024, 768, ".png"))}}).status, 200);
  json profile = settings_file(bea_id)["user_profile"];
  std::string png_path = profile["avatar"].get<std::string>();
  EXPECT_TRUE(fs::path(png_path).is_absolute()) << png_path;
  EXPECT_EQ(fs::canonical(fs::path(png_path).parent_path()), fs::canonical(user_dir(bea_id) / "images" / "avatars"));
  auto p = decode_file(png_path);
  EXPECT_EQ(std::make_tuple(p.width, p.height, p.loader), std::make_tuple(512, 512, std::string("pngload")));

  auto served = call("", "GET", "/workspace/avatar/" + bea_id);
  ASSERT_EQ(served.status, 200) << served.raw;
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  EXPECT_EQ(served.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served.raw, testing_support::read_file(png_path));

  // An avatar that is already an address is kept as sent.
  ASSERT_EQ(save(bea_token, "user_profile", {{"avatar", "https://example.com/me.png"}}).status, 200);
  EXPECT_EQ(settings_file(bea_id)["user_profile"]["avatar"], "https://example.com/me.png");
}

TEST_F(WorkspaceImages, ImageRoutesServeOnlyTheUsersOwnRegularFiles) {
  fs::path users = storage_dir() / "app_workspace" / "users";
  // A key without a folder, and two spellings of the parent folder. The handler's own error text
  // shows that the route was reached and the address was not simply unmatched.
  for (const char* key : {"nobody-here", "..", "%2E%2E"}) {
    SCOPED_TRACE(key);
    auto a = call("", "GET", std::string("/workspace/avatar/") + key);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(error_of(a), "Avatar not found");
    auto b = call("", "GET", std::string("/workspace/background/") + key);
    EXPECT_EQ(b.status, 404);
    EXPECT_EQ(error_of(b), "Background not found");
  }
  // Asking for an unknown user must not create a folder for them.
  EXPECT_FALSE(fs::exists(users / "user_nobody-here"));

  // Cai's folder exists; a link named like an avatar, and an avatars folder that is a link, lead
  // elsewhere and are not followed.
  ASSERT_EQ(call(cai_token, "GET", "/workspace/settings").status, 200);
  fs::path secret = backend->dir() / "secret.png";
  testing_support::write_file(secret, "not for you");
  fs::create_directories(user_dir(cai_id) / "images" / "avatars");
  // Followed, this link would win with its stamp from 2099. Cai has no other avatar, so 404 means
  // that it was skipped.
  fs::create_symlink(secret, user_dir(cai_id) / "images" / "avatars" / "avatar_20990101_000000.png");
  EXPECT_EQ(call("", "GET", "/workspace/avatar/" + cai_id).status, 404);
  fs::remove_all(user_dir(cai_id) / "images" / "backgrounds");
  fs::create_directories(backend->dir() / "elsewhere");
  // A regular file with a fitting name, so only the check of the folder itself can keep it from
  // being served.
  testing_support::write_file(backend->dir() / "elsewhere" / "background_20990101_000000.png", "x");
  fs::create_directory_symlink(backend->dir() / "elsewhere", user_dir(cai_id) / "images" / "backgrounds");
  EXPECT_EQ(call("", "GET", "/workspace/background/" + cai_id).status, 404);
}

TEST_F(WorkspaceImages, BackgroundsAreStoredUnderTheirSubtypeAndNewestWins) {
  fs::path bg_dir = user_dir(bea_id) / "images" / "backgrounds";
  // A seeded default with an old stamp: its name sorts after the user's uploads, its stamp does not.
  fs::create_directories(bg_dir);
  testing_support::write_file(bg_dir / "background_default_20000101_000000.jpg", "old default");

  std::string png = make_image(40, 30, ".png");
  ASSERT_EQ(save(bea_token, "background_image", data_url("png", png)).status, 200);
  std::string stored = settings_file(bea_id)["background_image"].get<std::string>();
  EXPECT_EQ(fs::canonical(fs::path(stored).parent_path()), fs::canonical(bg_dir));
  // Backgrounds are neither resized nor re-encoded, so the bytes match the upload.
  EXPECT_EQ(testing_support::read_file(stored), png);

  // Asked before the further uploads below, which could become the newest.
  auto served = call("", "GET", "/workspace/background/" + bea_id);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  EXPECT_EQ(served.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served.raw, png);

  // Keys beginning with background_image_: a data URL text or an object's url is stored; a plain
  // address stays as sent.
  ASSERT_EQ(save(bea_token, "background_image_2", data_url("gif", "GIF89a")).status, 200);
  // The "+" is allowed in a subtype, and the object keeps its other member, dim.
  ASSERT_EQ(save(bea_token, "background_image_3", {{"url", data_url("svg+xml", "<svg/>")}, {"dim", 3}}).status, 200);
  ASSERT_EQ(save(bea_token, "background_image_4", "https://example.com/bg.png").status, 200);
  json st = settings_file(bea_id);
  EXPECT_EQ(fs::path(st["background_image_2"].get<std::string>()).extension(), ".gif");
  EXPECT_EQ(fs::path(st["background_image_3"]["url"].get<std::string>()).extension(), ".svg+xml");
  EXPECT_EQ(st["background_image_3"]["dim"], 3);
  EXPECT_EQ(st["background_image_4"], "https://example.com/bg.png");

  // A subtype that is no plain word is not used as a file name: nothing is written, the data URL stays.
  auto before = files_under(storage_dir());
  // In turn a slash, a backslash, no subtype at all, and 24 characters where 16 are the limit.
  for (const char* subtype : {"png/../../x", "png\\..\\x", "", "averyveryverylongsubtype"}) {
    SCOPED_TRACE(subtype);
    std::string url = data_url(subtype, "bytes");
    // A refused image does not fail the save: save_background_image returns nullopt and the data
    // URL itself becomes the setting.
    ASSERT_EQ(save(bea_token, "background_image", url).status, 200);
    EXPECT_EQ(settings_file(bea_id)["background_image"], url);
  }
  auto after = files_under(storage_dir());
  // settings.json is excepted because the saves rewrite it; another new file would mean that a
  // refused image was written after all.
  for (const auto& f : after) EXPECT_TRUE(before.count(f) || fs::path(f).filename() == "settings.json") << f;
  // Used as an extension, "png/../../x" would have led from the image's name up to backgrounds,
  // then to images, and ended at images/x.
  EXPECT_FALSE(fs::exists(user_dir(bea_id) / "images" / "x"));
}

TEST_F(WorkspaceImages, StorageUseAgainstTheQuota) {
  // The folder and database appear with the first write.
  ASSERT_EQ(call(cai_token, "POST", "/workspace/lists", R"({"name": "First"})").status, 200);
  auto first = call(cai_token, "GET", "/workspace/storage/usage");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["limit_bytes"], 314572800);
  EXPECT_EQ(first.body["limit_mb"], 300.0);
  long long base = first.body["total_bytes"].get<long long>();
  EXPECT_GT(base, 0);  // the database and the settings count

  // Sparse files: sizes without the disk space.
  fs::path half = user_dir(cai_id) / "attachments" / "half.bin";
  fs::create_directories(half.parent_path());
  testing_support::write_file(half, "");
  // Fills the user's storage up to 150 MiB, half the quota: the file's size makes up what base
  // lacks.
  fs::resize_file(half, 150ull * 1024 * 1024 - base);
  auto at_half = call(cai_token, "GET", "/workspace/storage/usage");
  // The database may grow a little between the two readings.
  long long total = at_half.body["total_bytes"].get<long long>();
  EXPECT_GE(total, 150ll * 1024 * 1024);
  EXPECT_LT(total, 150ll * 1024 * 1024 + 65536);
  // The 65536 bytes of slack are 0.0625 MiB and 0.0208 percent of the quota; rounded to two
  // decimals they stay within the two tolerances.
  EXPECT_NEAR(at_half.body["total_mb"].get<double>(), 150.0, 0.06);
  EXPECT_NEAR(at_half.body["percent_used"].get<double>(), 50.0, 0.021);

  // 400 MiB is a third over the quota, 133.33 percent, which is reported as 100, while total_bytes
  // is not capped.
  fs::resize_file(half, 400ull * 1024 * 1024);
  auto over = call(cai_token, "GET", "/workspace/storage/usage");
  EXPECT_EQ(over.body["percent_used"], 100.0);
  EXPECT_GT(over.body["total_bytes"].get<long long>(), 400ll * 1024 * 1024);
  // Removed so that it does not count in later readings of Cai's storage use.
  fs::remove(half);
}

}  // namespace
}  // namespace zom::workspace
