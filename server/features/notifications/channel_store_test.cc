// The channel store on a real file: sealing and keeping targets, the file's form, organisation and
// project selection, damaged entries, and the preview that never shows a secret.
#include "features/notifications/channel_store.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "base/tenant_testing.h"
#include "http/http_error.h"
#include "support/testing.h"

namespace zom::notifications {
namespace {

namespace fs = std::filesystem;

// The code of the refusal `call` throws (an unknown channel: NotFound, "Notification channel not found.").
std::optional<errors::Code> refusal_code(const std::function<void()>& call) {
  try {
    call();
  } catch (const http::HttpError& e) {
    if (e.code() == errors::Code::NotFound) {
      EXPECT_STREQ(e.what(), "Notification channel not found.");
    }
    return e.code();
  }
  return std::nullopt;
}
using testing_support::TempDir;

constexpr const char* kKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";
constexpr const char* kOtherKey = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=";

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ChannelRecord channel(const std::string& id, std::optional<std::string> project = std::nullopt,
                      std::string type = "slack") {
  ChannelRecord c;
  c.id = id;
  c.project_id = std::move(project);
  c.type = std::move(type);
  return c;
}

class ChannelStoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  const lockwyn::Keyring keys_ = lockwyn::Keyring::with_key(kKey);
  FileLocks locks;
  ChannelStore store{tmp.path() / kChannelsFileName, locks, keys_};
  const tenant::Tenant local = tenant::Tenant::local();
};

TEST_F(ChannelStoreTest, SavesSealedTargetsInAPrivateFileAndKeepsOrReplacesThem) {
  const std::string url = "https://hooks.slack.com/services/T000/B000/secretTOKENabcd";
  ChannelRecord saved = store.save_channel(local, channel("bb"), url);
  store.save_channel(local, channel("aa"), "https://example.org/hook");
  EXPECT_EQ(resolve_channel_secret(keys_, saved), url);
  EXPECT_TRUE(lockwyn::is_secret_envelope(saved.target_url));
  EXPECT_EQ(saved.created_at, saved.updated_at);
  EXPECT_EQ(saved.created_at.size(), 20u);
  EXPECT_EQ(saved.created_at.back(), 'Z');

  struct stat st {};
  ASSERT_EQ(::stat(store.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = read_text(store.file());
  EXPECT_EQ(text.find("hooks.slack.com"), std::string::npos);
  EXPECT_EQ(text.find("secretTOKEN"), std::string::npos);
  json doc = json::parse(text);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["saved_at"].get<std::string>().back(), 'Z');
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["channels"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"aa", "bb"}));
  std::vector<std::string> fields;
  for (auto& [k, v] : doc["channels"]["bb"].items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "org_id", "project_id", "type", "label", "enabled", "target_url",
                                              "events", "created_at", "updated_at"}));

  // No URL: the stored envelope stays as it was; a new URL: a new envelope.
  ChannelRecord relabel = channel("bb");
  relabel.label = "ops";
  ChannelRecord kept = store.save_channel(local, relabel);
  EXPECT_EQ(kept.target_url, saved.target_url);
  EXPECT_EQ(kept.created_at, saved.created_at);
  ChannelRecord replaced = store.save_channel(local, channel("bb"), url);
  EXPECT_NE(replaced.target_url["ciphertext"], saved.target_url["ciphertext"]);
  EXPECT_EQ(resolve_channel_secret(keys_, replaced), url);
}

TEST_F(ChannelStoreTest, OrganisationsSeeOnlyTheirOwnChannels) {
  const tenant::Tenant a = tenant::TenantTesting::organisation("org-a");
  const tenant::Tenant b = tenant::TenantTesting::organisation("org-b");
  const tenant::Tenant nobody = tenant::TenantTesting::nobody();
  store.save_channel(a, channel("a1"), "https://a.example/x");
  store.save_channel(b, channel("b1"), "https://b.example/x");
  EXPECT_EQ(store.load_channels(local).size(), 2u);
  ASSERT_EQ(store.load_channels(a).size(), 1u);
  EXPECT_EQ(store.load_channels(a)[0].org_id, "org-a");
  EXPECT_FALSE(store.get_channel(a, "b1"));
  EXPECT_TRUE(store.get_channel(b, " b1 "));
  EXPECT_FALSE(store.get_channel(local, "  "));
  EXPECT_EQ(refusal_code([&] { store.delete_channel(a, "b1"); }), errors::Code::NotFound);
  // Another organisation's id is an unknown id, and saving under it takes nothing over.
  EXPECT_EQ(refusal_code([&] { store.save_channel(a, channel("b1"), std::nullopt); }), errors::Code::NotFound);
  EXPECT_EQ(store.get_channel(b, "b1")->org_id, "org-b");
  // A caller without an organisation sees none and makes none.
  EXPECT_TRUE(store.load_channels(nobody).empty());
  EXPECT_FALSE(store.get_channel(nobody, "a1"));
  EXPECT_EQ(refusal_code([&] { store.delete_channel(nobody, "a1"); }), errors::Code::NotFound);
  EXPECT_THROW(store.save_channel(nobody, channel("n1"), "https://n.example/x"), http::HttpError);
  // The whole instance changing a channel keeps its organisation.
  EXPECT_EQ(store.save_channel(local, channel("a1"), std::nullopt).org_id, "org-a");
  store.delete_channel(b, "b1");
  EXPECT_EQ(refusal_code([&] { store.delete_channel(local, "b1"); }), errors::Code::NotFound);
  EXPECT_EQ(store.load_channels(local).size(), 1u);
}

TEST_F(ChannelStoreTest, AProjectsOwnChannelsReplaceTheGlobalOnes) {
  store.save_channel(local, channel("g1"), "https://g.example/x");
  store.save_channel(local, channel("p1a", "p1"), "https://p.example/x");
  store.save_channel(local, channel("p1b", "p1"), "https://p.example/y");
  struct Case {
    std::optional<std::string> project;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"p1", {"p1a", "p1b"}}, {" p1 ", {"p1a", "p1b"}}, {"p2", {"g1"}}, {"", {"g1"}}, {std::nullopt, {"g1"}}};
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : store.get_channels_for_project(local, c.project)) got.push_back(r.id);
    EXPECT_EQ(got, c.want) << c.project.value_or("(none)");
  }
}

TEST_F(ChannelStoreTest, InvalidEntriesAndUnreadableFilesReadAsNothing) {
  json doc = {{"version", 1},
              {"channels",
               {{"ok", {{"type", "webhook"}, {"target_url", "http://127.0.0.1:9/x"}}},
                {"bad-type", {{"type", "email"}}},
                {"bad-event", {{"type", "slack"}, {"events", {"deploy_started"}}}},
                {"bad-field", {{"type", "slack"}, {"enabled", "yes"}}},
                {"no-object", 3}}}};
  testing_support::write_file(store.file(), doc.dump());
  auto all = store.load_channels(local);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "ok");
  EXPECT_EQ(all[0].events, all_event_types());
  EXPECT_EQ(all[0].updated_at, all[0].created_at);
  EXPECT_EQ(resolve_channel_secret(keys_, all[0]), "http://127.0.0.1:9/x");  // a plain value is accepted

  testing_support::write_file(store.file(), "{not json");
  EXPECT_TRUE(store.load_channels(local).empty());
  store.save_channel(local, channel("n1"), "https://n.example/x");
  EXPECT_EQ(store.load_channels(local).size(), 1u);
  bool kept_aside = false;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    kept_aside |= e.path().filename().string().find(".unreadable-") != std::string::npos;
  EXPECT_TRUE(kept_aside);
}

TEST_F(ChannelStoreTest, AnswerFormHidesTheTargetAndSurvivesAForeignKey) {
  ChannelRecord saved = store.save_channel(local, channel("c1"), "https://hooks.slack.com/services/T0/B0/abcdWXYZ");
  json answer = sanitize_channel_for_api(keys_, saved);
  EXPECT_FALSE(answer.contains("target_url"));
  EXPECT_EQ(answer["hasTargetUrl"], true);
  EXPECT_EQ(answer["targetUrlPreview"], "hooks.slack.com/...WXYZ");

  const lockwyn::Keyring other = lockwyn::Keyring::with_key(kOtherKey);
  EXPECT_THROW(resolve_channel_secret(other, saved), lockwyn::Error);
  answer = sanitize_channel_for_api(other, saved);
  EXPECT_EQ(answer["hasTargetUrl"], true);
  EXPECT_TRUE(answer["targetUrlPreview"].is_null());

  ChannelRecord empty = channel("c2");
  empty.target_url = json{{"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", ""}};
  EXPECT_EQ(sanitize_channel_for_api(keys_, empty)["hasTargetUrl"], false);
}

TEST(ChannelPreview, ShowsHostAndTailOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://hooks.slack.com/services/T1/B2/xyz9876", "hooks.slack.com/...9876"},
      {"https://user:p4ss@hooks.example.org:8443/in/abc", "hooks.example.org:8443/.../abc"},
      {"http://127.0.0.1:5000/hook", "127.0.0.1:5000/...hook"},
      {"no-scheme-but-a-long-address/with/path", "no-scheme-but-a-long-add/...path"},
      {"abc", "abc/...abc"},
      {"http://[::1/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_url(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace zom::notifications
