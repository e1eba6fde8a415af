/*
 * Checks what the shell does with addresses and files that leave the app window. Links are sorted
 * into app, browser or refused, and those for the browser are handed to xdg-open as a child
 * process. Downloads go through three steps: find the folder, reduce the suggested name to one
 * path piece, and reserve a free file name. The environment decides which tools are found, so the
 * tests replace PATH, HOME and XDG_CONFIG_HOME.
 */
#include <gtest/gtest.h>

#include "core/downloads.h"
#include "core/web_links.h"
#include "shell_test_support.h"

namespace tessaryn::shell {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The scheme is compared without regard to case, and the host must match in full, not as a prefix.
// A web address needs a host and may hold no blank; one that begins with a dash is refused, as a
// command line tool could take it for an option.
TEST(Links, AppPagesStayHttpGoesToTheBrowserTheRestIsRefused) {
  struct Case {
    const char* uri;
    LinkTarget want;
  } cases[] = {
      {"tessaryn://localhost/", LinkTarget::kApp},
      {"tessaryn://localhost/index.html?window=deploy-bubble", LinkTarget::kApp},
      {"blob:tessaryn://localhost/5f0c", LinkTarget::kApp},
      {"about:blank", LinkTarget::kApp},
      {"https://example.test/", LinkTarget::kBrowser},
      {"HTTP://example.test/a?b#c", LinkTarget::kBrowser},
      {"http://127.0.0.1:8000/docs", LinkTarget::kBrowser},
      // Look-alikes of the app's origin are not the app.
      {"tessaryn://localhost.evil/", LinkTarget::kRefused},
      {"tessaryn://other/", LinkTarget::kRefused},
      {"blob:https://example.test/5f0c", LinkTarget::kRefused},
      {"file:///etc/passwd", LinkTarget::kRefused},
      {"javascript:alert(1)", LinkTarget::kRefused},
      {"data:text/html,hi", LinkTarget::kRefused},
      {"mailto:a@example.test", LinkTarget::kRefused},
      {"ftp://example.test/", LinkTarget::kRefused},
      {"https:", LinkTarget::kRefused},
      {"https:///path", LinkTarget::kRefused},
      {"https://exa mple.test/", LinkTarget::kRefused},
      {"-https://example.test/", LinkTarget::kRefused},
      {"", LinkTarget::kRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_link(c.uri), c.want) << c.uri;
}

TEST(Links, BrowserIsXdgOpenWithTheAddressAndNoSecrets) {
  TempDir tmp;
  const fs::path log = tmp.path() / "xdg-open.log";
  write_file(tmp.path() / "bin/xdg-open",
             "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"${TESSARYN_SECRETS_KEY-none}\" >> '" + log.string() + "'\n");
  fs::permissions(tmp.path() / "bin/xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", (tmp.path() / "bin").string() + ":/usr/bin:/bin");
  ScopedEnv key("TESSARYN_SECRETS_KEY", "secret");
  std::string error;
  const int pid = open_in_browser("https://example.test/a b", &error);
  ASSERT_GT(pid, 0) << error;
  int status = 0;
  // The caller gets a bare pid and has to reap it. Waiting here also makes sure the log is written
  // before it is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(read_file(log), "https://example.test/a b|none\n");

  ScopedEnv no_path("PATH", (tmp.path() / "empty").string());
  EXPECT_EQ(open_in_browser("https://example.test/", &error), -1);
  EXPECT_FALSE(error.empty());
}

// Only what follows the last slash or backslash is kept, control characters are dropped and outer
// blanks trimmed. If that leaves nothing, or just "." or "..", the name becomes "download", as
// with "dir/".
TEST(Downloads, NamesAreReducedToOneSafePiece) {
  struct Case {
    const char* suggested;
    const char* want;
  } cases[] = {
      {"report.csv", "report.csv"},
      {"../../.bashrc", ".bashrc"},
      {"a/b\\c.txt", "c.txt"},
      {"line\nbreak.txt", "linebreak.txt"},
      {"  spaced.txt ", "spaced.txt"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {"dir/", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.want) << c.suggested;
}

TEST(Downloads, ASecondFileOfTheSameNameGetsANumberedName) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "Downloads";
  // Reserving creates the file, and the folder if needed; that is why the same call gives "report
  // (1).csv" next. The number goes before the whole extension, so "site.tar.gz" becomes "site
  // (1).tar.gz", while a leading dot does not start an extension.
  EXPECT_EQ(reserve_download_file(dir, "report.csv"), dir / "report.csv");
  EXPECT_EQ(reserve_download_file(dir, "report.csv"), dir / "report (1).csv");
  EXPECT_EQ(reserve_download_file(dir, "report.csv"), dir / "report (2).csv");
  EXPECT_EQ(reserve_download_file(dir, "site.tar.gz"), dir / "site.tar.gz");
  EXPECT_EQ(reserve_download_file(dir, "site.tar.gz"), dir / "site (1).tar.gz");
  EXPECT_EQ(reserve_download_file(dir, "README"), dir / "README");
  EXPECT_EQ(reserve_download_file(dir, "README"), dir / "README (1)");
  EXPECT_EQ(reserve_download_file(dir, ".env"), dir / ".env");
  EXPECT_EQ(reserve_download_file(dir, ".env"), dir / ".env (1)");
  // What was there is never touched.
  write_file(dir / "kept.txt", "mine");
  EXPECT_EQ(reserve_download_file(dir, "kept.txt"), dir / "kept (1).txt");
  EXPECT_EQ(read_file(dir / "kept.txt"), "mine");
}

TEST(Downloads, FolderComesFromXdgUserDirsElseDownloadsInHome) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  ScopedEnv h("HOME", home.string());
  ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
  // No user-dirs.dirs: xdg-user-dir answers the home folder itself.
  EXPECT_EQ(download_dir(), home / "Downloads");
  write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(download_dir(), home / "Fetched");
  // Without the tool at all.
  ScopedEnv path("PATH", (tmp.path() / "empty").string());
  // The configuration still names Fetched, so the fallback shows that the setting is read through
  // xdg-user-dir and not from the file directly.
  EXPECT_EQ(download_dir(), home / "Downloads");
}

}  // namespace
}  // namespace tessaryn::shell
