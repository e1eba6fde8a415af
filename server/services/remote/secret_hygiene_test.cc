// The env-file codec, deploy secret collection, output redaction and the secret-storage audit.
#include "services/remote/secret_hygiene.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "services/remote/connections.h"
#include "support/testing.h"

namespace zom::remote {
namespace {

using testing_support::file_mode;

// The values cover the characters that need escaping ($, backtick, backslash and double quote),
// blanks at both ends, apostrophes, a # and non-ASCII bytes. Each has to survive the formatter and
// the parser unchanged.
TEST(EnvAssignmentTest, FormatsAndParsesBackEveryValue) {
  for (const std::string value : {"plain", "it's $HOME and `x`", "", "  padded  ", "back\\slash #hash \"dq\"", "'''",
                                  "a'b'c", "\u00e9t\u00e9 \t tab"}) {
    SCOPED_TRACE(value);
    // The key carries blanks on both sides, yet KEY_1 is expected back, so surrounding blanks in a
    // key are tolerated rather than rejected.
    std::string line = format_env_assignment(" KEY_1 ", value);
    auto parsed = parse_env_assignment_line(line);
    // A fatal check, since the next lines dereference the optional; reading an empty one would be
    // undefined behaviour.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, "KEY_1");
    EXPECT_EQ(parsed->second, value);
  }
  // Read without the C++ escapes, the expected text is A="it's \$5": the apostrophe stays bare
  // inside double quotes and the dollar sign gets one backslash.
  EXPECT_EQ(format_env_assignment("A", "it's $5"), "A=\"it's \\$5\"");
  EXPECT_EQ(format_env_assignment("A", R"(a"b\c`d)"), R"(A="a\"b\\c\`d")");
  // Each key breaks the name pattern in its own way: leading digit, hyphen, empty, blanks alone,
  // inner blank, non-ASCII letters.
  for (const std::string bad : {"1ABC", "MY-KEY", "", "  ", "A B", "\u00c9T\u00c9"}) {
    try {
      format_env_assignment(bad, "v");
      // Reached when no exception came; without it, a formatter that accepted a bad key would pass
      // unnoticed.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      // The message shows the key after trimming, so the key of two blanks leaves nothing behind
      // the colon and space.
      EXPECT_EQ(std::string(e.what()), "Invalid environment variable name: " + std::string(bad == "  " ? "" : bad));
    }
  }
}

TEST(EnvAssignmentTest, ParsesTheLinesItMeets) {
  struct Case {
    std::string line;
    // An empty optional means the line is no assignment. That differs from C=, which is an
    // assignment with an empty value.
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"A=\"two words\"", std::make_pair("A", "two words")},
      {"A=plain value # comment", std::make_pair("A", "plain value # comment")},
      {"A='never closed", std::make_pair("A", "'never closed")},
      {"A='quoted' trailing", std::make_pair("A", "quoted")},
      {"A=\"x\\\"y\"", std::make_pair("A", "x\"y")},
      {"A=\"open 'x", std::make_pair("A", "\"open 'x")},
      {"A=\"a b\" 'c", std::make_pair("A", "\"a b\" 'c")},
      {"  B =  spaced  ", std::make_pair("B", "spaced")},
      {"C=", std::make_pair("C", "")},
      {"D=a=b", std::make_pair("D", "a=b")},
      {"# A=1", std::nullopt},
      {"   ", std::nullopt},
      {"export A=1", std::nullopt},
      {"no equals sign", std::nullopt},
      {"1A=x", std::nullopt},
  };
  // The quoting cases fit together: a closed quote is removed and text after it dropped ('quoted'
  // trailing gives quoted), but a quote left open anywhere keeps the whole value literal, as in "a
  // b" 'c.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_env_assignment_line(c.line);
    // Presence is compared first and fatally, so once got holds a value, want does too and can be
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->first, c.want->first);
      EXPECT_EQ(got->second, c.want->second);
    }
  }
}

TEST(DeploySecretsTest, CollectsLongestFirstWithoutDuplicates) {
  DeploySecretSources s;
  // Trimmed to ab and kept despite its two characters, whereas the three-character SSH password
  // and the SHORT variable are left out.
  s.set_auth_secret = " ab ";
  s.ssh_password = "pw1";  // too short
  s.ssh_private_key = "-----BEGIN KEY-----";
  // A URL with a password yields two secrets, the whole text and the percent-decoded password:
  // p%40ss%2Fword becomes p@ss/word. The number under NUM is collected as the text 123456.
  s.env_vars = {{"DATABASE_URL", "postgresql://app:p%40ss%2Fword@db:5432/app"},
                {"SHORT", "abc"},
                {"TOKEN", "tok-12345"},
                {"AGAIN", "tok-12345"},
                {"ODD", "https://user:pa/ss@host/x"},  // "/" ends the host part: no password there
                {"NUM", 123456}};
  auto got = collect_deploy_secrets(s);
  // Although two variables hold tok-12345, it is listed once; the multiset comparison counts
  // repeats, so a leftover duplicate fails. It and p@ss/word both have nine characters, so either
  // may come first.
  std::vector<std::string> want = {"postgresql://app:p%40ss%2Fword@db:5432/app",
                                   "https://user:pa/ss@host/x",
                                   "-----BEGIN KEY-----",
                                   "p@ss/word",
                                   "tok-12345",
                                   "123456",
                                   "ab"};
  // Equal lengths have no defined order: compare as sets and check the ordering by length.
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), std::multiset<std::string>(want.begin(), want.end()));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].size(), got[i].size());
  EXPECT_TRUE(collect_deploy_secrets({}).empty());
}

TEST(DeploySecretsTest, RedactsLinesAndOutputs) {
  // One secret is the start of the other. Replacing the shorter first would turn supersecret-long
  // into the mark followed by -long, which is why the longest-first order matters.
  std::vector<std::string> secrets = collect_deploy_secrets({json{{"A", "supersecret-long"}, {"B", "supersecret"}}});
  EXPECT_EQ(redact_deploy_log_line("x supersecret-long y supersecret", secrets), "x ***REDACTED*** y ***REDACTED***");
  EXPECT_EQ(redact_deploy_log_line("connect postgres+psycopg://admin:hunter2@db:5432/app"),
            "connect postgres+psycopg://***:***@db:5432/app");
  // A user without a password still gets both placeholders, while the sqlite address, which names
  // no user, stays as it is.
  EXPECT_EQ(redact_deploy_log_line("mysql://root@db/x and sqlite:///tmp/a.db"),
            "mysql://***:***@db/x and sqlite:///tmp/a.db");
  // No secrets are passed, so the patterns alone act here; they also rewrite the colon and blank
  // after token as an equals sign.
  EXPECT_EQ(redact_deploy_log_line("password=abc token: xyz Bearer abc.def"),
            "password=***REDACTED*** token=***REDACTED*** Bearer ***REDACTED***");
  EXPECT_EQ(redact_deploy_output("one supersecret\r\ntwo\n", secrets), "one ***REDACTED***\ntwo");
  // A lone carriage return and U+2028 each end a line, and the empty line between c and d is kept.
  EXPECT_EQ(redact_deploy_output("a\rb\u2028c\n\nd", {}), "a\nb\nc\n\nd");
  EXPECT_EQ(redact_deploy_output("", secrets), "");
  EXPECT_EQ(redact_deploy_output("single supersecret", secrets), "single ***REDACTED***");
}

// An environment value with blanks is masked whole, also right after a secret-named key (the
// pattern rule alone would stop at the first blank and leave the rest of the value).
TEST(DeploySecretsTest, KnownValuesWithBlanksAreMaskedWhole) {
  std::vector<std::string> secrets = collect_deploy_secrets({json{{"FIXTURE_TOKEN", "alpha beta gamma"}}});
  for (const std::string line : {"token=alpha beta gamma", "value is alpha beta gamma.", "secret: alpha beta gamma"}) {
    std::string out = redact_deploy_log_line(line, secrets);
    // The words are looked for one by one, because a mask that stopped at the first blank would
    // hide alpha and still show the rest.
    EXPECT_EQ(out.find("alpha"), std::string::npos) << out;
    EXPECT_EQ(out.find("beta"), std::string::npos) << out;
    EXPECT_EQ(out.find("gamma"), std::string::npos) << out;
  }
}

TEST(SecretStorageAuditTest, CreatesPrivateFoldersAndTightensExistingFiles) {
  // The audit hardens the folder of the saved connections it is handed (a context's s.connections).
  testing_support::Workspace ws;
  auto data = ws.deploy_data();
  const SavedConnections connections(data, lockwyn::Keyring());
  audit_tessaryn_secret_storage(connections);
  EXPECT_EQ(file_mode(data), 0700);
  EXPECT_EQ(file_mode(data / "profiles"), 0700);
  // The first run creates the two folders but no files; a missing file is left missing.
  EXPECT_FALSE(std::filesystem::exists(data / "profiles/deploy-connections.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "mcp_projects.json"));

  // The explicit chmod to 0644 makes the starting mode independent of the process umask, so the
  // later 0600 can come from the audit alone.
  for (auto rel : {"profiles/tessaryn-secrets.key", "profiles/deploy-connections.json", "mcp_projects.json"}) {
    testing_support::write_file(data / rel, "{}");
    ::chmod((data / rel).c_str(), 0644);
  }
  ::chmod(data.c_str(), 0755);
  // A control file that the audit does not cover: its 0644 must survive, which shows that the
  // folder's contents are not changed wholesale.
  testing_support::write_file(data / "other.json", "{}");
  ::chmod((data / "other.json").c_str(), 0644);
  audit_tessaryn_secret_storage(connections);
  EXPECT_EQ(file_mode(data), 0700);
  for (auto rel : {"profiles/tessaryn-secrets.key", "profiles/deploy-connections.json", "mcp_projects.json"})
    EXPECT_EQ(file_mode(data / rel), 0600) << rel;
  EXPECT_EQ(file_mode(data / "other.json"), 0644);
}

}  // namespace
}  // namespace zom::remote
