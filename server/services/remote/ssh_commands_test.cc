// Command texts, messages, host-key settings and the streaming line assembly of the SSH layer.
#include "services/remote/ssh_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "services/remote/ssh_settings.h"
#include "services/remote/ssh_stream.h"
#include "support/testing.h"

namespace zom::remote {
namespace {

namespace c = ssh_commands;

TEST(SshCommandsTest, QuotingAndTheSudoForm) {
  EXPECT_EQ(c::shell_quote("a b"), "'a b'");
  EXPECT_EQ(c::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(c::shell_quote(""), "''");
  // Substitutions, semicolons and backticks pass through unchanged, as the shell expands nothing
  // between single quotes.
  EXPECT_EQ(c::shell_quote("$(rm -rf /); `x`"), "'$(rm -rf /); `x`'");
  EXPECT_EQ(c::base64_encode(""), "");
  // One, two and three bytes exercise both padded endings and the unpadded group.
  EXPECT_EQ(c::base64_encode("f"), "Zg==");
  EXPECT_EQ(c::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(c::base64_encode("foo"), "Zm9v");
  // Bytes ff fe 0a split into the six-bit values 63, 63, 56 and 10, which are /, /, 4 and K.
  EXPECT_EQ(c::base64_encode("\xff\xfe\n"), "//4K");
  // The script's final line feed is encoded as well: ten bytes make three full groups plus Cg==
  // for the last one.
  EXPECT_EQ(c::sudo_command("echo 'hi'\n"), "sudo -S -p '' bash -c 'echo ZWNobyAnaGknCg== | base64 -d | bash'");
  EXPECT_EQ(c::test_connection_command(), "uname -a && whoami");
}

TEST(SshCommandsTest, InstallCommandQuotesEveryPathAndChecksTheOwner) {
  // The destination holds both a blank and an apostrophe, and the suffix has to land inside the
  // same quotes, or the staging path would split into two words.
  EXPECT_EQ(c::install_uploaded_file_command("/tmp/.zom_put_ab", "/etc/x y/it's.conf", 0644, std::nullopt, ".s1"),
            "umask 077 && install -m 0644 '/tmp/.zom_put_ab' '/etc/x y/it'\\''s.conf.s1' && mv -f "
            "'/etc/x y/it'\\''s.conf.s1' '/etc/x y/it'\\''s.conf'; rc=$?; rm -f '/tmp/.zom_put_ab' "
            "'/etc/x y/it'\\''s.conf.s1'; exit $rc");
  std::string owned = c::install_uploaded_file_command("/tmp/t", "/d", 0600, "www-data:adm", ".s");
  EXPECT_NE(owned.find("install -m 0600 -o 'www-data' -g 'adm' '/tmp/t' '/d.s'"), std::string::npos) << owned;
  // The owners break separate rules: a forbidden character, a leading hyphen, two colons, a blank,
  // no text, and a missing user or group.
  for (const char* bad : {"root;id", "-o", "a:b:c", "a b", "", ":grp", "user:"})
    EXPECT_THROW(c::install_uploaded_file_command("/tmp/t", "/d", 0600, std::string(bad), ".s"), std::invalid_argument)
        << bad;
  EXPECT_EQ(c::remove_file_command("/tmp/a b"), "rm -f '/tmp/a b'");
}

TEST(SshCommandsTest, HostKeyMessageAndKnownHostsLines) {
  std::string m22 = c::host_key_message("example.org", 22);
  EXPECT_NE(m22.find("(example.org:22)"), std::string::npos);
  EXPECT_NE(m22.find("\n  mkdir -p ~/.ssh && chmod 700 ~/.ssh\n  ssh-keyscan -H example.org >> ~/.ssh/known_hosts\n"),
            std::string::npos);
  // Port 22 is the default of ssh-keyscan, so no -p option may appear.
  EXPECT_EQ(m22.find("example.org -p"), std::string::npos);
  std::string m = c::host_key_message("10.0.0.5", 2222);
  EXPECT_NE(m.find("ssh-keyscan -H 10.0.0.5 -p 2222 >> ~/.ssh/known_hosts"), std::string::npos);
  // Four paragraphs, the last two verbatim.
  size_t blank = 0;
  // Each search resumes two characters on, past the pair just found, so a pair is counted once;
  // three gaps separate four paragraphs.
  for (size_t p = m.find("\n\n"); p != std::string::npos; p = m.find("\n\n", p + 2)) ++blank;
  EXPECT_EQ(blank, 3u);
  EXPECT_NE(m.find("\n\nIf Tessaryn runs behind systemd/Docker/another user, ~/.ssh refers to THAT user's home (e.g. "
                   "set User=\u2026 in the unit file, then sudo -u <user> -H bash).\n\n"),
            std::string::npos);
  // Matching the end also proves that no line break follows the last sentence.
  EXPECT_TRUE(m.ends_with("Controlled lab-only alternative (disables verification): set env "
                          "ZOM_SSH_VERIFY_HOST_KEY=false (insecure)."));
  // The message holds none of the words that would make a failure look transient.
  for (const char* w : {"socket", "connection", "banner", "protocol"}) EXPECT_EQ(m.find(w), std::string::npos) << w;
  EXPECT_EQ(c::known_hosts_line("h", 22, "ssh-ed25519", "AAAA"), "h ssh-ed25519 AAAA\n");
  EXPECT_EQ(c::known_hosts_line("127.0.0.1", 2222, "ssh-rsa", "AAAB"), "[127.0.0.1]:2222 ssh-rsa AAAB\n");
}

TEST(SshSettingsTest, EnvironmentWinsOverTheConfigurationFile) {
  testing_support::TempDir tmp;
  ::setenv("ZOM_CONFIG_PATH", (tmp / "config.yaml").c_str(), 1);
  // A null env leaves the variable unset and a null yaml leaves the file absent. The cases expect
  // blanks and letter case to be ignored, an unknown word such as maybe to defer to the file, 0,
  // '' and an empty entry to switch checking off, and a missing key or unparsable file to leave it
  // on.
  struct Case {
    const char* env;
    const char* yaml;
    bool verify;
  } cases[] = {
      {nullptr, nullptr, true},
      {" No ", nullptr, false},
      {"FALSE", "ssh:\n  verify_host_key: true\n", false},
      {"yes", "ssh:\n  verify_host_key: false\n", true},
      {"maybe", "ssh:\n  verify_host_key: false\n", false},
      {nullptr, "ssh:\n  verify_host_key: 0\n", false},
      {nullptr, "ssh:\n  verify_host_key: ''\n", false},
      {nullptr, "ssh:\n  verify_host_key:\n", false},
      {nullptr, "ssh:\n  known_hosts: /x\n", true},
      {nullptr, "ssh: [unclosed\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.env ? k.env : "-") + " / " + (k.yaml ? k.yaml : "-"));
    if (k.env)
      ::setenv("ZOM_SSH_VERIFY_HOST_KEY", k.env, 1);
    else
      ::unsetenv("ZOM_SSH_VERIFY_HOST_KEY");
    // Removed before each case, otherwise a case without a file would read the one written by the
    // case before it.
    std::filesystem::remove(tmp / "config.yaml");
    if (k.yaml) testing_support::write_file(tmp / "config.yaml", k.yaml);
    // The environment and the file change between calls in one process, so the setting has to be
    // read afresh on each call.
    EXPECT_EQ(ssh_settings::verify_host_key(), k.verify);
  }
  ::unsetenv("ZOM_SSH_VERIFY_HOST_KEY");

  testing_support::write_file(tmp / "config.yaml", "ssh:\n  known_hosts: " + (tmp / "cfg_hosts").string() + "\n");
  EXPECT_EQ(ssh_settings::configured_known_hosts(), tmp / "cfg_hosts");
  // Missing configured file: reading falls back to the default file, writing goes to the configured one.
  EXPECT_EQ(ssh_settings::known_hosts_for_reading(), ssh_settings::default_known_hosts());
  EXPECT_EQ(ssh_settings::known_hosts_for_writing(), tmp / "cfg_hosts");
  ::setenv("ZOM_SSH_KNOWN_HOSTS", "~/literal", 1);
  // The tilde is kept as written, not expanded to a home folder.
  EXPECT_EQ(ssh_settings::configured_known_hosts(), std::filesystem::path("~/literal"));
  ::setenv("ZOM_SSH_KNOWN_HOSTS", "   ", 1);
  // A variable holding just blanks counts as unset, so the configured file applies again.
  EXPECT_EQ(ssh_settings::configured_known_hosts(), tmp / "cfg_hosts");
  ::unsetenv("ZOM_SSH_KNOWN_HOSTS");
  ::unsetenv("ZOM_CONFIG_PATH");
}

TEST(StreamLinesTest, AssemblesLinesAcrossChunks) {
  std::vector<std::string> lines;
  StreamLines s([&](const std::string& l) { lines.push_back(l); }, {"hunter22"});
  // Chunk borders fall at awkward places: inside 20%, between a carriage return and its line feed,
  // inside the secret and inside the two bytes of é. Masking hunt + er22 works because the line is
  // put together first; the stray ff byte becomes U+FFFD.
  for (std::string chunk : {"10%\r2", "0%\r30%\r", "\n", "abc\r", "\ndone hunt", "er22\n", "caf\xc3", "\xa9 \xff\n",
                            "tail"})
    s.add_stdout(chunk);
  s.add_stderr("e1\ne2 part");
  // Standard error is passed on without waiting for a line end, so e2 part and its continuation
  // arrive as two callbacks, while err() joins them into one line.
  s.add_stderr(" two\n");
  // Delivers the unfinished tail, which has no line feed; that is why it comes after the standard
  // error lines although it was added before them.
  s.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"30%\r", "abc\r", "done ***REDACTED***", "caf\u00e9 \ufffd",
                                             "[stderr] e1", "[stderr] e2 part", "[stderr]  two", "tail"}));
  EXPECT_EQ(s.out(), "30%\r\nabc\r\ndone ***REDACTED***\ncaf\u00e9 \ufffd\ntail\n");
  EXPECT_EQ(s.err(), "e1\ne2 part two\n");

  EXPECT_EQ(collapse_carriage_returns("a\rb\rc"), "c");
  // A carriage return at the very end is kept and does not count as an overwrite, so the text
  // before it survives: b, not nothing.
  EXPECT_EQ(collapse_carriage_returns("a\rb\r"), "b\r");
  EXPECT_EQ(collapse_carriage_returns("plain"), "plain");
}

TEST(StreamLinesTest, DropsTheEchoOfAWrittenSudoPassword) {
  // The echo and the blank line after it go. In the next case two echoes go and the blank line
  // stays, so two leading lines are removed in both.
  EXPECT_EQ(strip_password_echo("pw12\r\n\r\nout\r\n", "pw12"), "out\r\n");
  EXPECT_EQ(strip_password_echo("pw12\r\npw12\r\n\r\nout\r\n", "pw12"), "\r\nout\r\n");
  EXPECT_EQ(strip_password_echo("out pw12\r\n", "pw12"), "out pw12\r\n");
  // An empty password strips nothing, not even a leading blank line.
  EXPECT_EQ(strip_password_echo("\r\nout", ""), "\r\nout");
  std::vector<std::string> lines;
  StreamLines s([&](const std::string& l) { lines.push_back(l); }, {"pw12"});
  // Set before the first output arrives, because the echo is looked for at the start of the
  // stream.
  s.drop_leading_echo("pw12");
  // The opening echo and its blank line vanish; after first, a blank line is ordinary output and
  // the password is masked instead of dropped.
  s.add_stdout("pw12\r\n\r\nfirst\r\n\r\npw12\r\n");
  s.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"first\r", "\r", "***REDACTED***\r"}));
}

}  // namespace
}  // namespace zom::remote
