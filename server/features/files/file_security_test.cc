// The rules of the file API as functions: public paths and own paths by components, canonical
// storage paths with links followed, the addresses handed out, and download names.
#include "features/files/file_security.h"

#include <gtest/gtest.h>

#include "features/files/common.h"
#include "http/http_error.h"
#include "services/storage/path_signature.h"
#include "support/testing.h"

namespace zom::files {
namespace {

namespace fs = std::filesystem;

// Each row is run through both checks for namespace "ns" and key "k". The two answers are
// independent: another user's header image is public but not own, while an upload of k is own but
// not public.
TEST(FileSecurityTest, PublicAndOwnPathsAreJudgedByComponents) {
  struct Case {
    std::string path;
    bool is_public, own_by_k;
  } cases[] = {
      {"ns/users/user_k/images/avatars/a.png", true, true},
      {"ns/users/user_k/images/banners/sub/b.jpg", true, true},
      {"ns/users/user_other/images/headers/h.png", true, false},
      {"users/user_k/images/avatars/a.png", true, true},  // the legacy layout
      {"ns/users/user_k/images/uploads/a.png", false, true},
      {"ns/users/user_k/images/avatars", false, true},  // the folder itself
      {"ns/users/user_k/attachments/images/avatars/x.txt", false, true},
      {"ns/users/user_k2/images/uploads/a.png", false, false},
      {"ns/users/user_/images/avatars/a.png", false, false},
      {"other_ns/users/user_k/images/avatars/a.png", false, false},
      {"x/ns/users/user_k/images/avatars/a.png", false, false},
      {"ns/users/user_k", false, false},
      {"ns/users/user_k/", false, false},
      {"ns//users/user_k/images//avatars/a.png", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_path(c.path, "ns"), c.is_public) << c.path;
    EXPECT_EQ(is_own_path(c.path, "ns", "k"), c.own_by_k) << c.path;
  }
}

// None of the requested files exists, only the folders and links do, so the rows also show that a
// path can be resolved before its file is written.
TEST(FileSecurityTest, CanonicalStoragePathsFollowDotsAndLinks) {
  testing_support::TempDir tmp;
  fs::path base = tmp / "storage";
  fs::create_directories(base / "ns/users/user_k/images/avatars");
  fs::create_directories(base / "ns/users/user_k/attachments");
  fs::create_directories(tmp / "outside");
  // This link sits in a public image folder but ends outside the base, so a path through it must
  // give nullopt although its text looks harmless.
  fs::create_symlink(tmp / "outside", base / "ns/users/user_k/images/avatars/escape");
  // The target is relative to the avatars folder: two steps up is user_k, so inside/x ends at
  // user_k/attachments/x, which is no longer under images.
  fs::create_symlink("../../attachments", base / "ns/users/user_k/images/avatars/inside");
  struct Case {
    std::string requested;
    std::optional<std::string> canonical;
  } cases[] = {
      {"ns/users/user_k/images/avatars/a.png", "ns/users/user_k/images/avatars/a.png"},
      {"ns\\users\\user_k\\a.txt", "ns/users/user_k/a.txt"},
      {"ns/users/user_k/images/avatars/../../attachments/x", "ns/users/user_k/attachments/x"},
      {"ns/users/user_k/images/avatars/inside/x", "ns/users/user_k/attachments/x"},
      {"ns/users/user_k/images/avatars/escape/x", std::nullopt},
      {"../storage/ns/a", "ns/a"},
      {"../outside/a", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"ns/../..", std::nullopt},
      {".", std::nullopt},  // the base itself names no file
  };
  // Only the end point counts: "../storage/ns/a" leaves the base and comes back, and is accepted
  // as "ns/a".
  for (const auto& c : cases) EXPECT_EQ(canonical_storage_path(base, c.requested), c.canonical) << c.requested;
}

TEST(FileSecurityTest, AddressesAreSignedUnlessPublic) {
  storage::PathSigner signer([] { return std::string("address-test-secret"); });
  std::string private_path = "ns/users/user_k/images/uploads/a.png";
  std::string address = file_url(signer, "k", private_path, "ns");
  // rfind with position 0 tests for a prefix, so the address must begin with exactly this text;
  // the signature after it is checked separately below.
  ASSERT_EQ(address.rfind("/files/k/" + private_path + "?sig=", 0), 0u) << address;
  std::string sig = address.substr(address.find("sig=") + 4);
  EXPECT_EQ(sig.size(), 43u);
  EXPECT_TRUE(signer.verify(private_path, sig));
  // The signature must match exactly: one trailing "=" is enough to have it refused.
  EXPECT_FALSE(signer.verify(private_path, sig + "="));
  // A signature is bound to its path, so the one for a.png does not open b.png in the same folder.
  EXPECT_FALSE(signer.verify("ns/users/user_k/images/uploads/b.png", sig));
  EXPECT_EQ(file_url(signer, "k", "ns/users/user_k/images/avatars/a.png", "ns"),
            "/files/k/ns/users/user_k/images/avatars/a.png");
}

TEST(FileSecurityTest, CallersAndAdministrators) {
  // by_id has both an id and a name, by_name only a name, which covers both branches of
  // caller_key.
  auth::CurrentUser by_id{.username = "ann", .user_id = "u-1"};
  auth::CurrentUser by_name{.username = "cfg-key"};
  EXPECT_EQ(caller_key(by_id), "u-1");
  EXPECT_EQ(caller_key(by_name), "cfg-key");
  EXPECT_NO_THROW(require_self_or_admin(by_id, "u-1"));
  // Once an account has an id, its own user name is no longer its key: "ann" is refused to the
  // caller whose key is "u-1".
  EXPECT_THROW(require_self_or_admin(by_id, "ann"), http::HttpError);
  EXPECT_NO_THROW(require_self_or_admin(by_name, "cfg-key"));
  // Each of the next three records carries a single mark of an administrator, the flag, the role
  // or the can_manage_users permission, so each is shown to be enough by itself.
  auth::CurrentUser flagged{.user_id = "a", .is_admin = true};
  auth::CurrentUser by_role{.user_id = "b", .role = "admin"};
  auth::CurrentUser by_permission{.user_id = "c", .permissions = {"can_query", "can_manage_users"}};
  // The role "owner" with query and execute permissions does not make an administrator.
  auth::CurrentUser plain{.user_id = "d", .role = "owner", .permissions = {"can_query", "can_execute"}};
  for (const auto* u : {&flagged, &by_role, &by_permission})
    EXPECT_NO_THROW(require_self_or_admin(*u, "someone-else")) << u->user_id;
  EXPECT_THROW(require_self_or_admin(plain, "someone-else"), http::HttpError);
}

// The rows cover a run of spaces and dashes becoming one "-", letters of other scripts kept, "№"
// dropped, bytes that are not valid UTF-8 dropped, and the fallback when nothing is left. A
// leading "-" stays, as only white space is trimmed.
TEST(FileSecurityTest, SafeDownloadNames) {
  struct Case {
    std::string name, safe;
  } cases[] = {
      {"Groceries", "Groceries"}, {"  Week 12 -- plan!  ", "Week-12-plan"},
      {"a_b / c", "a_b-c"},       {"Ünïcödé Projekt", "Ünïcödé-Projekt"},
      {"Проект №5", "Проект-5"},  {"日本語のリスト", "日本語のリスト"},
      {"!!!", "project"},         {"", "project"},
      {"-lead", "-lead"},         {"bad\xff\xfe bytes", "bad-bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.name, "project"), c.safe) << c.name;
  std::string tgz = download_name("Groceries", archive::ArchiveFormat::kTarGz);
  EXPECT_EQ(tgz.rfind("zom_Groceries_", 0), 0u);
  // The date changes from day to day, so only the length is compared: 14 characters up to the
  // date, 10 for it and 4 for ".tgz", 28 in all.
  EXPECT_EQ(tgz.size(), std::string("zom_Groceries_2024-05-01.tgz").size()) << tgz;
  // "zom_x_" is 6 characters and the date 10, so the extension starts at index 16.
  EXPECT_EQ(download_name("x", archive::ArchiveFormat::kZip).substr(16), ".zip");
}

// ZOM_MAX_UPLOAD_BYTES and ZOM_MAX_IMPORT_BYTES as start-up reads them (trimmed; empty when unset).
TEST(FileLimitsTest, BodyCapsFromTheEnvironment) {
  {
    Limits l = Limits::from(Environment{});
    EXPECT_EQ(l.upload_bytes, 64u << 20);
    EXPECT_EQ(l.import_bytes, 1u << 30);
  }
  {
    Environment env;
    env.max_upload_bytes = "1000";
    // 5 GiB is more than 32 bits can hold (4294967295 at most), so a narrower parse or field would
    // fail here.
    env.max_import_bytes = "5368709120";
    Limits l = Limits::from(env);
    EXPECT_EQ(l.upload_bytes, 1000u);
    EXPECT_EQ(l.import_bytes, 5368709120u);
  }
  // "1e6" and "64MB" start with digits, so a parser that stopped at the first other character
  // would take them as 1 and 64; the whole text has to be a number.
  for (const char* bad : {"0", "-5", "1e6", "64MB", "abc"}) {
    Environment env;
    env.max_import_bytes = bad;
    try {
      Limits::from(env);
      ADD_FAILURE() << bad;
    } catch (const ModuleSettingsError& e) {
      // The exception is caught by hand so that its text can be checked: it must name the variable
      // that holds the bad value.
      EXPECT_NE(std::string(e.what()).find("ZOM_MAX_IMPORT_BYTES"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace zom::files
