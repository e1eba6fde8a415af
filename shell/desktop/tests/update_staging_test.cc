// stage_update and apply_staged_update against a real HTTPS server, the real curl and shasum, and
// recording updater scripts: answers, the queue's files, and what the updater is started with.
#include "core/update_staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "shell_test_support.h"
#include "support/https_server.h"

namespace tessaryn::shell {
namespace {

namespace fs = std::filesystem;
using shell_test::eventually;
using shell_test::json;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Has the length and digits of a SHA-256 checksum, so a row using it gets past the checksum's form
// check and fails on its url or version instead.
const std::string kZeros(64, '0');

// Each test gets a bundle layout in a temporary folder, with the program under install() and the
// queue under data(), plus an HTTPS server for the files to download. Tests alter ctx_ or PATH to
// reach other layouts and failures.
class UpdateStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(files() / "build.tar.gz", "the new build\n");
    checksum_ = testing_support::sha256_of(files() / "build.tar.gz");
    ctx_.program = install() / "tessaryn";
    ctx_.data_dir = data();
    // An arbitrary number that the updater has to receive unchanged among its arguments.
    ctx_.pid = 4242;
    // Counts the request instead of ending the test process. Copies of ctx_ share this counter
    // through the captured pointer.
    ctx_.request_exit = [this] { exit_requests_++; };
  }

  fs::path files() const { return tmp_.path() / "files"; }
  fs::path install() const { return tmp_.path() / "install"; }
  fs::path data() const { return tmp_.path() / "data"; }
  fs::path queue() const { return data() / ".tessaryn-updates"; }
  // A queue folder that does not exist reads as empty, so callers can ask before anything has been
  // staged.
  std::vector<std::string> queued() const {
    return fs::exists(queue()) ? testing_support::list_folder(queue()) : std::vector<std::string>{};
  }

  CommandReply stage(const std::string& path, const std::string& sha, const std::string& version = "1.2.3") {
    return stage_update(ctx_, server_.url(path), sha, version);
  }

  // A folder of programs for PATH: links to the real ones named, plus the scripts given.
  std::string path_with(const std::vector<std::string>& real, const std::map<std::string, std::string>& scripts) {
    // A fresh number for each call keeps one PATH folder's tools from leaking into the next within
    // the same test.
    const fs::path bin = tmp_.path() / ("bin-" + std::to_string(bins_++));
    fs::create_directories(bin);
    // The real tools are looked up on the PATH in force during this call. As the argument of a
    // ScopedEnv it is evaluated before that variable changes, so the outer PATH still applies.
    for (const auto& name : real) fs::create_symlink(*testing_support::find_program(name), bin / name);
    for (const auto& [name, body] : scripts) {
      // The interpreter is given by absolute path, so a script runs even when its PATH folder
      // holds no sh.
      write_file(bin / name, "#!/bin/sh\n" + body);
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    return bin.string();
  }

  // Folders from outside the test must not decide the layout.
  ScopedEnv no_app_dir_{"TESSARYN_APP_DIR", std::nullopt};
  // Makes curl accept the test server's certificate, which is issued by the test's own authority.
  ScopedEnv ca_{"CURL_CA_BUNDLE", testing_support::test_ca().ca_cert().string()};
  TempDir tmp_;
  // Must stay declared after tmp_: members are initialised in declaration order, and files() reads
  // tmp_.
  testing_support::HttpsFileServer server_{files()};
  std::string checksum_;
  UpdateContext ctx_;
  int exit_requests_ = 0;
  int bins_ = 0;
};

// Each row spoils one field and keeps the others well formed, so the error shows which check
// refused it. The lengths 63 and 65 and the letter g pin the checksum to exactly 64 hex digits,
// and 65 characters is one more than the longest version accepted.
TEST_F(UpdateStaging, BadInputIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string url, sha256, version, error;
  };
  const std::string ok_url = "https://127.0.0.1:1/build.tar.gz";
  const std::vector<Case> cases = {
      {"http://127.0.0.1/build.tar.gz", kZeros, "1.2.3", "Update URL must use HTTPS"},
      {"HTTPS://127.0.0.1/build.tar.gz", kZeros, "1.2.3", "Update URL must use HTTPS"},
      {"ftp://x", kZeros, "1.2.3", "Update URL must use HTTPS"},
      {ok_url, std::string(63, 'a'), "1.2.3", "Update checksum is invalid"},
      {ok_url, std::string(65, 'a'), "1.2.3", "Update checksum is invalid"},
      {ok_url, std::string(63, 'a') + "g", "1.2.3", "Update checksum is invalid"},
      {ok_url, "", "1.2.3", "Update checksum is invalid"},
      {ok_url, kZeros, "a/b", "Update version is invalid"},
      {ok_url, kZeros, std::string(65, '1'), "Update version is invalid"},
      {ok_url, kZeros, "", "Update version is invalid"},
      {ok_url, kZeros, " \t ", "Update version is invalid"},
      {ok_url, kZeros, "..", "Update version is invalid"},
      {ok_url, kZeros, "1..2", "Update version is invalid"},
      {ok_url, kZeros, "-rf", "Update version is invalid"},
      {ok_url, kZeros, "1.2\n3", "Update version is invalid"},
      {ok_url, kZeros, std::string("1.2\x7f"), "Update version is invalid"},
  };
  for (const auto& c : cases) {
    CommandReply r = stage_update(ctx_, c.url, c.sha256, c.version);
    EXPECT_FALSE(r.ok) << c.url << " " << c.sha256 << " " << c.version;
    EXPECT_EQ(r.error, c.error) << c.url << " " << c.sha256 << " [" << c.version << "]";
  }
  // SetUp only names the data folder and does not create it, so its absence shows that the checks
  // ran before any folder was made.
  EXPECT_FALSE(fs::exists(data())) << "a refused staging created folders";
}

TEST_F(UpdateStaging, AVerifiedDownloadIsQueuedAndRecorded) {
  const auto before = std::chrono::system_clock::now();
  // The checksum is handed over in upper case, yet the record below must hold it as checksum_
  // spells it, so case may neither fail the comparison nor reach the file.
  std::string upper = checksum_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  CommandReply r = stage("/build.tar.gz", upper);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, "Update v1.2.3 staged and checksum verified");

  auto names = queued();
  // One record and one archive. The tests take names[1] as the archive because "pending.json"
  // sorts before "tessaryn-".
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  // "tessaryn-1.2.3-" is 15 characters and ".tar.gz" is 7, so the substr cuts out what lies
  // between. That part is taken from the name itself, so this line checks just the prefix and
  // suffix.
  EXPECT_EQ(names[1], "tessaryn-1.2.3-" + names[1].substr(15, names[1].size() - 15 - 7) + ".tar.gz");
  // stoll stops at the dot of ".tar.gz" and yields the staging time in seconds since the epoch.
  // The start time is cut to whole seconds too, so a staging within the same second still passes.
  const long long seconds = std::stoll(names[1].substr(15));
  const long long start = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(seconds, start);
  EXPECT_LE(seconds, start + 60);
  const fs::path archive = queue() / names[1];
  EXPECT_EQ(read_file(archive), "the new build\n");
  // Compared as exact text, since spacing matters to the reader: a record with a blank after
  // "archive": is refused in a later test.
  EXPECT_EQ(read_file(queue() / "pending.json"),
            "{\"version\":\"1.2.3\",\"archive\":\"" + archive.string() + "\",\"sha256\":\"" + checksum_ + "\"}");
  EXPECT_EQ(testing_support::file_mode(queue()), 0700);
}

// Covers the longest accepted version, a leading blank and a quote. The file name and the answer
// keep the version as given, while the record drops the quote, so 2.0"beta is written there as
// 2.0beta.
TEST_F(UpdateStaging, VersionEdgesKeepTheirTextInTheNameAndAnswer) {
  struct Case {
    std::string version, recorded;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(64, '7'), std::string(64, '7')}, {" 2.0.0", " 2.0.0"}, {"2.0\"beta", "2.0beta"}}) {
    // Emptied for each version, so that the count of two below covers this staging alone.
    fs::remove_all(queue());
    CommandReply r = stage("/build.tar.gz", checksum_, c.version);
    ASSERT_TRUE(r.ok) << c.version << ": " << r.error;
    EXPECT_EQ(r.text, "Update v" + c.version + " staged and checksum verified");
    auto names = queued();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].rfind("tessaryn-" + c.version + "-", 0), 0u) << names[1];
    const std::string record = read_file(queue() / "pending.json");
    EXPECT_EQ(record.rfind("{\"version\":\"" + c.recorded + "\",\"archive\":\"", 0), 0u) << record;
  }
  // An archive path cut at a quote when read back does not name the staged file.
  auto pending = read_pending_archive(queue());
  EXPECT_EQ(pending.error, "Staged update archive is missing or outside the update queue");
}

// A failed attempt leaves no archive of its own and the earlier record exactly as it was.
TEST_F(UpdateStaging, FailedAttemptsLeaveTheEarlierStagingInPlace) {
  ASSERT_TRUE(stage("/build.tar.gz", checksum_, "1.0.0").ok);
  const std::string earlier = read_file(queue() / "pending.json");
  const auto earlier_files = queued();
  struct Case {
    std::string path, sha256, error;
  };
  // The first two rows fail during the download. The last downloads in full and fails on a
  // well-formed checksum that is not the file's, so its archive has to be removed again.
  const std::vector<Case> cases = {
      {"/missing.tar.gz", checksum_, "Update download failed"},
      {"/truncated/build.tar.gz", checksum_, "Update download failed"},
      {"/build.tar.gz", std::string(64, 'a'), "Update checksum does not match the signed manifest"},
  };
  for (const auto& c : cases) {
    sleep(1);  // a new second, so that a leftover archive of this attempt would show
    CommandReply r = stage(c.path, c.sha256, "1.2.3");
    EXPECT_EQ(r.error, c.error) << c.path;
    EXPECT_EQ(queued(), earlier_files) << c.path;
    EXPECT_EQ(read_file(queue() / "pending.json"), earlier) << c.path;
  }
  EXPECT_TRUE(read_pending_archive(queue()).archive) << "the earlier staging can no longer be applied";
}

TEST_F(UpdateStaging, MissingOrFailingToolsAndTheirEnvironment) {
  // Set in the test's own environment, so a child started with an unfiltered copy would show the
  // value in the log.
  ScopedEnv secret("TESSARYN_SECRETS_KEY", "must-not-reach-children");
  const fs::path env_log = tmp_.path() / "tool-env.log";
  // Appends the tool's name and the variable to the log. ${VAR-unset} prints "unset" only when the
  // variable does not exist, so one passed on empty would show as a blank. The snippet calls
  // basename, which is why the folders with scripts link it.
  const std::string record_env =
      "printf '%s %s\\n' \"$(basename \"$0\")\" \"${TESSARYN_SECRETS_KEY-unset}\" >> '" + env_log.string() + "'\n";
  {
    ScopedEnv path("PATH", path_with({}, {}));
    EXPECT_EQ(stage("/build.tar.gz", checksum_).error, "Could not start curl: No such file or directory");
    EXPECT_TRUE(queued().empty());
  }
  {
    // The download succeeds and then shasum cannot be started. The archive stays, but without a
    // record there is nothing for apply to find.
    ScopedEnv path("PATH", path_with({"curl"}, {}));
    EXPECT_EQ(stage("/build.tar.gz", checksum_).error,
              "Could not calculate update checksum: No such file or directory");
    EXPECT_EQ(queued().size(), 1u) << "a download whose checksum could not be run is kept";
    EXPECT_FALSE(fs::exists(queue() / "pending.json"));
  }
  // Clears the archive kept by the previous block, as the next one expects an empty queue.
  fs::remove_all(queue());
  {
    // Here the tool does start and exits with 2. Unlike a tool that cannot be started, this
    // removes the download.
    ScopedEnv path("PATH", path_with({"curl", "basename"}, {{"shasum", record_env + "echo broken >&2; exit 2\n"}}));
    EXPECT_EQ(stage("/build.tar.gz", checksum_).error, "Could not calculate update checksum");
    EXPECT_TRUE(queued().empty());
  }
  {
    // A checksum tool that succeeds but prints nothing computes no checksum: nothing is recorded.
    ScopedEnv path("PATH", path_with({"curl", "basename"}, {{"shasum", record_env + "exit 0\n"}}));
    EXPECT_EQ(stage("/build.tar.gz", checksum_).error, "Update checksum does not match the signed manifest");
    EXPECT_TRUE(queued().empty());
  }
  {
    // Resolved before PATH changes. The wrapper needs the absolute path, because a plain curl
    // would find the wrapper again.
    const std::string real_curl = testing_support::find_program("curl")->string();
    ScopedEnv path("PATH",
                   path_with({"shasum", "basename"}, {{"curl", record_env + "exec " + real_curl + " \"$@\"\n"}}));
    EXPECT_TRUE(stage("/build.tar.gz", checksum_).ok);
  }
  // One line for each scripted tool run, in block order: two shasum scripts, then the curl
  // wrapper. The real tools log nothing.
  EXPECT_EQ(read_file(env_log), "shasum unset\nshasum unset\ncurl unset\n");
}

TEST_F(UpdateStaging, PendingRecordMustNameAFileInsideTheQueue) {
  ASSERT_TRUE(stage("/build.tar.gz", checksum_).ok);
  const fs::path staged = *read_pending_archive(queue()).archive;
  write_file(tmp_.path() / "outside.tar.gz", "x");
  // From here the queue gets entries that look right by name only: a link to a file outside, a
  // link to an outside folder, and a folder named like an archive.
  fs::create_symlink(tmp_.path() / "outside.tar.gz", queue() / "link.tar.gz");
  fs::create_directories(tmp_.path() / "elsewhere");
  fs::create_symlink(tmp_.path() / "elsewhere", queue() / "dir-link");
  write_file(tmp_.path() / "elsewhere/inner.tar.gz", "x");
  fs::create_directories(queue() / "folder.tar.gz");
  const std::string outside = "Staged update archive is missing or outside the update queue";

  struct Case {
    std::string record, error;
  };
  // The path rows leave the queue through links, "..", or a sibling folder sharing its string
  // prefix, or name something that is no regular file there. The record rows lack the archive key,
  // the closing quote, or the exact spelling without a blank.
  const std::vector<Case> cases = {
      {"{\"archive\":\"" + (tmp_.path() / "outside.tar.gz").string() + "\"}", outside},
      {"{\"archive\":\"" + (queue() / "link.tar.gz").string() + "\"}", outside},
      {"{\"archive\":\"" + (queue() / "dir-link/inner.tar.gz").string() + "\"}", outside},
      {"{\"archive\":\"" + (queue() / "../outside.tar.gz").string() + "\"}", outside},
      {"{\"archive\":\"" + queue().string() + "-sibling/x.tar.gz\"}", outside},
      {"{\"archive\":\"" + (queue() / "gone.tar.gz").string() + "\"}", outside},
      {"{\"archive\":\"" + (queue() / "folder.tar.gz").string() + "\"}", outside},
      {"{\"archive\":\"" + queue().string() + "\"}", outside},
      {"{\"archive\":\".tessaryn-updates/" + staged.filename().string() + "\"}", outside},
      {"{\"version\":\"1.2.3\"}", "Pending update record is invalid"},
      {"{\"archive\":\"" + staged.string(), "Pending update record is invalid"},
      {"{\"archive\": \"" + staged.string() + "\"}", "Pending update record is invalid"},
      // Only the text after the first "archive":" counts, whatever the rest says.
      {"junk \"archive\":\"" + staged.string() + "\" more junk", ""},
  };
  for (const auto& c : cases) {
    write_file(queue() / "pending.json", c.record);
    auto pending = read_pending_archive(queue());
    EXPECT_EQ(pending.error, c.error) << c.record;
    if (c.error.empty()) {
      EXPECT_EQ(pending.archive, staged);
    }
    // The last row is refused as well, although its record is accepted, because this test installs
    // no updater script.
    CommandReply r = apply_staged_update(ctx_);
    EXPECT_FALSE(r.ok) << c.record;
  }
  EXPECT_EQ(exit_requests_, 0) << "a refused apply ended the program";

  fs::remove(queue() / "pending.json");
  EXPECT_EQ(apply_staged_update(ctx_).error, "No staged update is available: No such file or directory");
  EXPECT_EQ(exit_requests_, 0);
}

// A recording updater: its arguments, the secrets variable and where its standard streams lead,
// written only after a pause, so that the command must not have waited for it.
std::string recording_updater(const fs::path& out) {
  // The streams are read before the braces redirect output, or descriptor 1 would show the result
  // file. $$ stays the script's own pid inside $(...), so the substitution's pipe is not reported.
  // Writing to .tmp and renaming means a test that waits for the file finds it complete.
  return "streams=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\nsleep 1\n"
         "{ printf '%s\\n' \"$@\"; echo \"key=${TESSARYN_SECRETS_KEY-unset}\"; echo \"$streams\"; } > '" +
         out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() + "'\n";
}

TEST_F(UpdateStaging, ApplyStartsTheBundleUpdaterAndAsksToExit) {
  ScopedEnv secret("TESSARYN_SECRETS_KEY", "must-not-reach-children");
  ASSERT_TRUE(stage("/build.tar.gz", checksum_).ok);
  const fs::path staged = *read_pending_archive(queue()).archive;

  // A refusal for want of the script leaves the staging pending, and the same archive is applied
  // below.
  EXPECT_EQ(apply_staged_update(ctx_).error, "Native bundle updater helper is missing");
  const fs::path seen = tmp_.path() / "updater-args";
  // Written without a #! line and without setting permissions, unlike the scripts in path_with:
  // the command runs it through a shell.
  write_file(install() / "updater/tessaryn_bundle_updater.sh", recording_updater(seen));

  const auto started = std::chrono::steady_clock::now();
  CommandReply r = apply_staged_update(ctx_);
  ASSERT_TRUE(r.ok) << r.error;
  // The script sleeps a full second before writing, so a command that waited for it would exceed
  // 900 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900)) << "waited for the updater";
  EXPECT_EQ(r.text, "Tessaryn is restarting to apply the verified update");
  EXPECT_EQ(exit_requests_, 1);
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); }));
  // Expected order: installation folder, archive, pid, data folder. After them come the absent
  // secret and the three standard streams, all on /dev/null.
  EXPECT_EQ(read_file(seen), install().string() + "\n" + staged.string() + "\n4242\n" + data().string() +
                                 "\nkey=unset\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(UpdateStaging, SourceTreeStagesInTheCheckoutAndStartsItsUpdater) {
  const fs::path root = tmp_.path() / "checkout";
  // This file above a program in build/bin is all the checkout holds so far, and it is enough for
  // the queue to land in the checkout's root.
  write_file(root / "server/app/main.cc", "");
  ctx_.program = root / "build/bin/tessaryn";
  ctx_.data_dir = std::nullopt;  // the source tree does not need the data folder
  ASSERT_TRUE(stage("/build.tar.gz", checksum_, "3.3.0").ok);
  const fs::path q = root / ".tessaryn-updates";
  auto names = testing_support::list_folder(q);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(tessaryn-3\.3\.0-[0-9]+\.tar\.gz)"))) << names[1];

  EXPECT_EQ(apply_staged_update(ctx_).error, "Native updater helper is missing");
  const fs::path seen = tmp_.path() / "updater-args";
  write_file(root / "scripts/tessaryn-updater.sh", recording_updater(seen));
  CommandReply r = apply_staged_update(ctx_);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(exit_requests_, 1);
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); }));
  // This updater gets three arguments, where the bundle's gets the data folder as a fourth.
  EXPECT_EQ(read_file(seen),
            root.string() + "\n" + (q / names[1]).string() + "\n4242\nkey=unset\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(UpdateStaging, BundleWithoutADataFolderOrBashFailsAndKeepsRunning) {
  // A bundle keeps its queue in the data folder, so without one both commands fail, even though
  // the url and checksum are good.
  UpdateContext no_data = ctx_;
  no_data.data_dir = std::nullopt;
  EXPECT_EQ(stage_update(no_data, server_.url("/build.tar.gz"), checksum_, "1.2.3").error,
            "Could not resolve app data directory: no home folder");
  EXPECT_EQ(apply_staged_update(no_data).error, "Could not resolve app data directory: no home folder");

  ASSERT_TRUE(stage("/build.tar.gz", checksum_).ok);
  // With the script in place, apply gets past the check for the helper and fails on starting the
  // shell instead.
  write_file(install() / "updater/tessaryn_bundle_updater.sh", "exit 0\n");
  // Changed only after staging, which needs the real curl and shasum.
  ScopedEnv path("PATH", path_with({}, {}));
  EXPECT_EQ(apply_staged_update(ctx_).error, "Could not start native updater: No such file or directory");
  // An exit request after a failed start would close the program with no updater running to bring
  // it back.
  EXPECT_EQ(exit_requests_, 0);
}

// The command table: exact names, arguments read as text before the command runs.
TEST_F(UpdateStaging, CommandsTakeTextArgumentsUnderTheirExactNames) {
  CommandRouter router;
  add_update_commands(router, ctx_);
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Arguments are read before the command checks them: the rows with a numeric checksum or a null
  // version also have a plain http url, yet the argument error is reported. A null counts as a
  // missing key.
  const std::vector<Case> cases = {
      {"stage_update",
       {{"sha256", kZeros}, {"version", "1"}},
       "invalid args `url` for command `stage_update`: command stage_update missing required key url"},
      {"stage_update",
       {{"url", "http://x"}, {"sha256", 5}, {"version", "1"}},
       "invalid args `sha256` for command `stage_update`: invalid type: number, expected a string"},
      {"stage_update",
       {{"url", "http://x"}, {"sha256", kZeros}, {"version", nullptr}},
       "invalid args `version` for command `stage_update`: command stage_update missing required key version"},
      {"stage_update", {{"url", "http://x"}, {"sha256", kZeros}, {"version", "1"}}, "Update URL must use HTTPS"},
      {"Stage_update", json::object(), "unknown command: Stage_update"},
      {"stage-update", json::object(), "unknown command: stage-update"},
      {"APPLY_STAGED_UPDATE", json::object(), "unknown command: APPLY_STAGED_UPDATE"},
      {"apply_staged_update", json::object(), "No staged update is available: No such file or directory"},
  };
  for (const auto& c : cases) {
    CommandReply r = router.dispatch(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error) << c.command << " " << c.args.dump();
  }
  // None of the refused calls above may have created the queue. The valid call after this goes
  // through the same router.
  EXPECT_FALSE(fs::exists(queue()));
  CommandReply staged = router.dispatch(
      "stage_update", {{"url", server_.url("/build.tar.gz")}, {"sha256", checksum_}, {"version", "1.2.3"}});
  EXPECT_EQ(staged.text, "Update v1.2.3 staged and checksum verified") << staged.error;
}

}  // namespace
}  // namespace tessaryn::shell
