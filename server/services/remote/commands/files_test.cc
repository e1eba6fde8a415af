// The file commands as text, and as bash runs them on hostile file names.
#include "services/remote/commands/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "services/remote/local_bash_testing.h"

namespace zom::remote::commands {
namespace {

TEST(FileCommandsTest, InstallCommandQuotesEveryPathAndChecksTheOwner) {
  // A quote cannot be escaped inside single quotes, so it's.conf closes the string, adds \' and
  // opens it again: 'it'\''s.conf'. The staging suffix lies within the same quoted word as the
  // destination.
  EXPECT_EQ(install_uploaded_file("/tmp/.zom_put_ab", "/etc/x y/it's.conf", 0644, std::nullopt, ".s1").render(),
            "umask 077 && install -m 0644 '/tmp/.zom_put_ab' '/etc/x y/it'\\''s.conf.s1' && mv -f "
            "'/etc/x y/it'\\''s.conf.s1' '/etc/x y/it'\\''s.conf'; rc=$?; rm -f '/tmp/.zom_put_ab' "
            "'/etc/x y/it'\\''s.conf.s1'; exit $rc");
  std::string owned = install_uploaded_file("/tmp/t", "/d", 0600, "www-data:adm", ".s").render();
  EXPECT_NE(owned.find("install -m 0600 -o 'www-data' -g 'adm' '/tmp/t' '/d.s'"), std::string::npos) << owned;
  EXPECT_NE(install_uploaded_file("/tmp/t", "/d", 0600, "deploy", ".s").render().find("-m 0600 -o 'deploy' '/tmp/t'"),
            std::string::npos);
  // Each entry breaks one rule of the owner check: a character outside the set, a leading dash or
  // colon, a second colon, a trailing colon or an empty string. The exception comes while the
  // command is being built, so no text is ever rendered.
  for (const char* bad : {"root;id", "-o", "a:b:c", "a b", "", ":grp", "user:", "$(id)", "a\nb", "x'y"})
    EXPECT_THROW(install_uploaded_file("/tmp/t", "/d", 0600, std::string(bad), ".s"), std::invalid_argument) << bad;
  EXPECT_EQ(remove_file("/tmp/a b").render(), "rm -f '/tmp/a b'");
  EXPECT_EQ(print_file("/srv/a b.txt").render(), "cat -- '/srv/a b.txt'");
  EXPECT_EQ(print_file("-n").render(), "cat -- './-n'");
  EXPECT_EQ(write_input_to("/srv/it's $(x).txt").render(), "cat > '/srv/it'\\''s $(x).txt'");
  EXPECT_EQ(empty_folder("/var/www/it's").render(),
            "find '/var/www/it'\\''s' -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +");
  // This find call has no "--" before the folder, so the "./" prefix alone keeps "-w" from being
  // read as part of the expression.
  EXPECT_EQ(empty_folder("-w").render(), "find './-w' -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +");
}

// Emptying a folder removes hidden entries, option-like names and folders, and nothing outside it.
TEST(FileCommandsTest, EmptyFolderLeavesTheFolderAndWhatIsBesideIt) {
  testing_support::TempDir dir;
  // The folder's own name carries a substitution. If the shell expanded it, a file "pwned" would
  // appear in the temporary folder, where bash is started; the last check looks for it there.
  std::filesystem::path web = dir / "web $(touch pwned)";
  std::filesystem::create_directories(web / "assets" / "deep");
  // The names cover what a plain "*" would miss or misread: a dot file, a name that looks like an
  // option, and a file two folders down that goes when "assets" is removed.
  for (const char* name : {".hidden", "-rf", "index.html", "assets/deep/a.js"})
    testing_support::write_file(web / name, "x");
  testing_support::write_file(dir / "beside", "kept");
  local_bash::BashRun r = local_bash::run_bash(empty_folder(web.string()).render(), dir.path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::filesystem::is_directory(web));
  EXPECT_TRUE(std::filesystem::is_empty(web));
  EXPECT_EQ(testing_support::read_file(dir / "beside"), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

// Text only, nothing is run here. A leading dash gains "./" inside the quotes, and other names
// keep their bytes, line breaks and wildcards included.
TEST(FileCommandsTest, HostilePathsStayOneQuotedWord) {
  struct Case {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"'; rm -rf /", "''\\''; rm -rf /'"},
      {"$(id)", "'$(id)'"},
      {"`id`", "'`id`'"},
      {"a\nb", "'a\nb'"},
      {"-rf", "'./-rf'"},
      {"--no-preserve-root", "'./--no-preserve-root'"},
      {"* ?", "'* ?'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remove_file(c.path).render(), "rm -f " + c.quoted) << c.path;
    // An empty suffix makes the staging path equal to the destination, so the same quoted word is
    // expected at each place where either one stands.
    EXPECT_EQ(install_uploaded_file("/tmp/t", c.path, 0640, std::nullopt, "").render(),
              "umask 077 && install -m 0640 '/tmp/t' " + c.quoted + " && mv -f " + c.quoted + " " + c.quoted +
                  "; rc=$?; rm -f '/tmp/t' " + c.quoted + "; exit $rc")
        << c.path;
  }
}

// Run for real (as the login user, no owner): the file lands with its mode under its exact name,
// the temporary and staging files are gone, and nothing else appears.
TEST(FileCommandsTest, InstallRunsOnHostileNamesAndCleansUp) {
  // The names are relative, so the script has to run inside the temporary folder, and a fresh
  // folder for each name keeps leftovers of one round out of the next.
  for (std::string name : {"'; touch pwned", "$(touch pwned)", "a\nb", "-rf", "--help", "sp ace*"}) {
    SCOPED_TRACE(name);
    testing_support::TempDir dir;
    testing_support::write_file(dir / "-upload", "content\n");
    // The upload's name starts with a dash and the suffix holds a substitution, so the source and
    // staging paths are put to the test along with the destination.
    Command install = install_uploaded_file("-upload", name, 0640, std::nullopt, ".stage $(touch pwned)");
    local_bash::BashRun r = local_bash::run_bash(install.render(), dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(testing_support::read_file(dir / name), "content\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    // The script sets umask 077, yet the file must end up with 0640: install -m sets the mode
    // explicitly, whatever the umask is.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // One entry with the right name rules out a leftover upload, a leftover staging file and a
    // "pwned" file at once.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      ++entries;
      EXPECT_EQ(e.path().filename(), name);
    }
    EXPECT_EQ(entries, 1u);

    // A failed install keeps its exit status and still removes the temporary file.
    testing_support::write_file(dir / "-upload", "again\n");
    // The folder "missing" does not exist, so install fails and the chain stops before mv; the rm
    // after it still runs, and the saved status is returned.
    r = local_bash::run_bash(install_uploaded_file("-upload", "missing/" + name, 0600, std::nullopt, ".s").render(),
                             dir.path());
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "-upload"));

    testing_support::write_file(dir / "-x", "");
    EXPECT_EQ(local_bash::run_bash(remove_file("-x").render(), dir.path()).status, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "-x"));
  }
}

}  // namespace
}  // namespace zom::remote::commands
