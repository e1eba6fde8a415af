/*
 * Starts real programs, mostly one-line shell scripts, and checks the launching functions by what
 * those programs print, how they end and which files they leave. The tests fill a SpawnSpec,
 * launch it and compare the result; several change a few fields and launch again, so settings from
 * the earlier launch still hold. A child starts from this process's environment and umask, so
 * tests that alter either put it back afterwards. Time limits are checked with programs that would
 * run well past them, and what happens in the background is polled up to a bound.
 */
#include "platform/subprocess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <functional>

#include <cerrno>
#include <thread>

#include "support/testing.h"

namespace zom::process {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(Subprocess, InputGoesInOutputComesBackWithEnvironmentAndFolder) {
  TempDir tmp;
  SpawnSpec launch;
  // `cat` returns only when its input ends, so the rest of the script runs only because the pipe
  // is closed after `input` is written. The status 3 makes succeeded() false although the program
  // started and ended in time.
  launch.argv = {"sh", "-c", "cat; printf ' %s %s' \"$GREETING\" \"$(pwd)\"; echo oops >&2; exit 3"};
  launch.extra_env = {{"GREETING", "hello"}};
  launch.cwd = tmp.path();
  launch.in = SpawnSpec::Stream::kPipe;
  launch.input = "from stdin";
  launch.out = SpawnSpec::Stream::kPipe;
  launch.err = SpawnSpec::Stream::kPipe;
  RunResult r = run_to_completion(launch, std::chrono::seconds(10));
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.output, "from stdin hello " + tmp.path().string());
  EXPECT_EQ(r.error_output, "oops\n");
  EXPECT_FALSE(r.succeeded());
}

TEST(Subprocess, LinesArriveOneByOneWithErrorsMergedAndTheLimitKillsTheGroup) {
  TempDir tmp;
  std::string gate = (tmp.path() / "gate").string();
  SpawnSpec tool;
  // The loop holds the script open until the gate file exists, and `printf` leaves the last line
  // without a line feed, so that "last" has to be handed over at the end of the output.
  tool.argv = {"bash", "-c",
               "echo one; echo two >&2; while [ ! -e '" + gate + "' ]; do sleep 0.02; done; printf 'last'; exit 4"};
  std::vector<std::string> lines;
  RunResult r = run_by_lines(tool, std::chrono::seconds(60), [&](const std::string& line) {
    // If lines were handed over only after the program ended, the gate would never be made: the
    // script would loop until the 60 s limit and there would be no exit status 4.
    lines.push_back(line);
    // The program waits for the gate: both lines came while it still runs.
    if (lines.size() == 2) write_file(gate, "");
  });
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "last"}));
  EXPECT_TRUE(r.output.empty());

  // Standard input is empty; at the limit the whole group goes, grandchildren included.
  std::string pid_file = (tmp.path() / "pid").string();
  // `cat` has to meet an end of input at once, or the script would never reach the line that
  // writes the pid file. The background sleep stays in bash's process group, because a
  // non-interactive shell gives its jobs none of their own, and `wait` keeps bash alive until the
  // limit.
  tool.argv = {"bash", "-c", "cat; sleep 60 & echo $! > '" + pid_file + "'; wait"};
  lines.clear();
  r = run_by_lines(tool, std::chrono::milliseconds(1500), [&](const std::string& line) { lines.push_back(line); });
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_status);
  EXPECT_TRUE(lines.empty());
  int grandchild = std::stoi(testing_support::read_file(pid_file));
  // The sleep's parent is killed along with it, so another process has to reap it, at a moment
  // this test does not control; hence up to 200 looks 20 ms apart, about 4 s.
  for (int i = 0; i < 200 && testing_support::process_alive(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(testing_support::process_alive(grandchild));

  r = run_by_lines(SpawnSpec{.argv = {"no-such-program-here"}}, std::chrono::seconds(5), [](const std::string&) {});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.start_error.empty());
}

TEST(Subprocess, SecretsNeverReachTheChildUnlessNamedAndStandardInputIsEmpty) {
  // With `base_env` unset the child starts from this process's own environment, so the variables
  // have to be set here before the launch.
  ScopedEnv key("TESSARYN_SECRETS_KEY", "do-not-pass");
  ScopedEnv smtp("SMTP_PASSWORD", "smtp-secret");
  ScopedEnv db("ZOM_DB_URI", "postgresql://u:p@h/db");
  ScopedEnv kept("KEPT_FOR_CHILD", "yes");
  struct Case {
    const char* name;
    std::function<void(SpawnSpec&)> set;
    // The exact output, split by bars; the part after the last bar is what `cat` read from
    // standard input, empty in each case.
    const char* seen;  // key|smtp|db|kept|input
  } cases[] = {
      {"by default", [](SpawnSpec&) {}, "unset|unset|unset|yes|"},
      {"one secret passed by name", [](SpawnSpec& l) { l.pass_secrets = {"SMTP_PASSWORD"}; },
       "unset|smtp-secret|unset|yes|"},
      {"a further variable dropped", [](SpawnSpec& l) { l.drop_env = {"KEPT_FOR_CHILD"}; }, "unset|unset|unset|unset|"},
      {"only some kept, secrets still out",
       [](SpawnSpec& l) { l.keep_only_env = [](const std::string& n) { return n == "PATH" || n == "ZOM_DB_URI"; }; },
       "unset|unset|unset|unset|"},
      {"a secret set by the call site",
       [](SpawnSpec& l) {
         // `extra_env` is applied after the secrets are taken out, so the child sees "given" and
         // not the value this process holds.
         l.extra_env = {{"ZOM_DB_URI", "given"}};
       },
       "unset|unset|given|yes|"},
  };
  for (const auto& c : cases) {
    SpawnSpec launch;
    // `${NAME-unset}` prints "unset" only for a variable that is missing; one passed on with an
    // empty value would print nothing and fail the comparison. `cat` is looked up on the child's
    // PATH, which is why the case that keeps only some variables keeps PATH too.
    launch.argv = {"/bin/sh", "-c",
                   "printf '%s|%s|%s|%s|' \"${TESSARYN_SECRETS_KEY-unset}\" \"${SMTP_PASSWORD-unset}\" "
                   "\"${ZOM_DB_URI-unset}\" \"${KEPT_FOR_CHILD-unset}\"; cat"};
    launch.out = SpawnSpec::Stream::kPipe;
    c.set(launch);
    RunResult r = run_to_completion(launch, std::chrono::seconds(30));
    EXPECT_EQ(r.output, c.seen) << c.name;
    EXPECT_TRUE(r.succeeded()) << c.name;
  }
}

TEST(Subprocess, AProgramEndedBySignalReportsTheSignal) {
  SpawnSpec launch;
  // `$$` is the shell's own pid, so the signal ends the direct child, the one whose end is
  // reported, and not something below it.
  launch.argv = {"sh", "-c", "kill -TERM $$"};
  RunResult r = run_to_completion(launch, std::chrono::seconds(10));
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.exit_status.has_value());
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_FALSE(r.core_dumped);
}

TEST(Subprocess, ProgramIsFoundOnThePathAndAMissingOneIsReported) {
  TempDir tmp;
  write_file(tmp / "bin/greeter", "#!/bin/sh\necho fake greeter\n");
  // The lookup takes only executable files, so without this the script would not be found.
  std::filesystem::permissions(tmp / "bin/greeter", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));

  SpawnSpec launch;
  launch.argv = {"greeter"};
  launch.out = SpawnSpec::Stream::kPipe;
  RunResult found = run_to_completion(launch, std::chrono::seconds(10));
  EXPECT_TRUE(found.succeeded());
  EXPECT_EQ(found.output, "fake greeter\n");

  launch.argv = {"no-such-program-anywhere"};
  RunResult missing = run_to_completion(launch, std::chrono::seconds(10));
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.start_error, "No such file or directory");
}

// The backend runs with umask 077; a child given its own mask writes files others may read, gets its
// argument list untouched (blanks, quotes, "$" included), and a missing program is still reported.
TEST(Subprocess, AChildGetsItsOwnUmaskAndItsArgumentsAsGiven) {
  TempDir tmp;
  // The mask belongs to the whole process. It is put back before the first ASSERT, since a failing
  // ASSERT returns from the test at once and would leave 077 for the tests after it.
  mode_t before = ::umask(077);
  SpawnSpec launch;
  // After `sh -c script`, "x" becomes `$0` and argv[4] becomes `$1`, the file to touch. `"$@"`
  // then prints each argument followed by a bar, so a split blank or an expanded `$HOME` would
  // show in the output.
  launch.argv = {"sh",  "-c",   "touch \"$1\"; printf '%s|' \"$@\"; umask", "x", (tmp / "shared").string(), "a b",
                 "'q'", "$HOME"};
  launch.umask = 022;
  launch.out = SpawnSpec::Stream::kPipe;
  RunResult r = run_to_completion(launch, std::chrono::seconds(10));
  launch.argv[4] = (tmp / "private").string();
  // Without a mask of its own the child takes 077 from this process: `touch` asks for 0666, which
  // leaves 0600 here and left 0644 under 022.
  launch.umask.reset();
  RunResult inherited = run_to_completion(launch, std::chrono::seconds(10));
  launch.argv = {"no-such-program-anywhere"};
  launch.umask = 022;
  RunResult missing = run_to_completion(launch, std::chrono::seconds(10));
  ::umask(before);

  ASSERT_TRUE(r.succeeded()) << r.start_error << r.error_output;
  EXPECT_EQ(r.output, tmp.path().string() + "/shared|a b|'q'|$HOME|0022\n");
  EXPECT_EQ(std::filesystem::status(tmp / "shared").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  ASSERT_TRUE(inherited.succeeded());
  EXPECT_EQ(std::filesystem::status(tmp / "private").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.start_error, "No such file or directory");
}

TEST(Subprocess, TimeLimitKillsAProgramThatHangs) {
  SpawnSpec launch;
  launch.argv = {"sleep", "30"};
  launch.out = SpawnSpec::Stream::kPipe;
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_to_completion(launch, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_status.has_value());
  // The bound lies far below the program's 30 s, so a return within it shows that the limit ended
  // the program.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A program that started a helper of its own (git starting ssh): past the limit the helper goes too,
// and a chatty program's output stops at the cap while the program still runs to its end.
TEST(Subprocess, TimeLimitKillsTheGroupAndCapturedOutputIsCapped) {
  TempDir tmp;
  SpawnSpec launch;
  launch.argv = {"sh", "-c", "sleep 30 & echo $! > '" + (tmp / "helper.pid").string() + "'; wait"};
  // Makes the limit reach the helper as well: it is a child of the shell, not of this process, and
  // is killed only as a member of the group.
  launch.own_process_group = true;
  launch.out = SpawnSpec::Stream::kPipe;
  RunResult r = run_to_completion(launch, std::chrono::milliseconds(500));
  EXPECT_TRUE(r.timed_out);
  int helper = std::stoi(testing_support::read_file(tmp / "helper.pid"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (testing_support::process_alive(helper) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(testing_support::process_alive(helper)) << "the helper outlived the time-out";

  SpawnSpec chatty;
  // 300000 bytes are more than a pipe holds by default, so "done" is written only if the output
  // past the cap is still read. The cap counts for each stream by itself: standard error arrives
  // whole although standard output was cut at 1000.
  chatty.argv = {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; echo done >&2"};
  chatty.max_output = 1000;
  chatty.out = SpawnSpec::Stream::kPipe;
  chatty.err = SpawnSpec::Stream::kPipe;
  RunResult c = run_to_completion(chatty, std::chrono::seconds(10));
  EXPECT_TRUE(c.succeeded());
  EXPECT_EQ(c.output, std::string(1000, 'x'));
  EXPECT_EQ(c.error_output, "done\n");
}

TEST(Subprocess, AReaderThatLeavesEarlyDoesNotHurtTheShell) {
  SpawnSpec launch;
  launch.argv = {"true"};
  launch.in = SpawnSpec::Stream::kPipe;
  // `true` ends without reading, so the write meets a pipe with no reader. That raises SIGPIPE,
  // which by default would end this process; the unfinished write must not count as a failed run
  // either.
  launch.input = std::string(1 << 20, 'x');  // far more than a pipe holds
  RunResult r = run_to_completion(launch, std::chrono::seconds(10));
  EXPECT_TRUE(r.succeeded());
}

TEST(Subprocess, DetachedChildRunsUntilSignalled) {
  std::string error;
  SpawnSpec launch;
  launch.argv = {"sleep", "30"};
  auto child = spawn_detached(launch, &error);
  ASSERT_TRUE(child) << error;
  EXPECT_TRUE(testing_support::process_alive(child->pid()));
  child->signal(SIGKILL);
  int status = 0;
  // Nothing else reaps a detached child, so the test does it here, which also gives it the status
  // to inspect.
  ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
  EXPECT_TRUE(WIFSIGNALED(status));
  child->signal(SIGKILL);  // an ended child: ignored

  launch.argv = {"/nonexistent/program"};
  EXPECT_FALSE(spawn_detached(launch, &error));
  EXPECT_EQ(error, "No such file or directory");
}

// A long-lived service: a session of its own, standard input from the null device, both output streams
// appended to one file (earlier content kept); still_running reaps it once it ended.
TEST(Subprocess, DetachedChildInASessionOfItsOwnAppendsItsOutput) {
  TempDir tmp;
  testing_support::write_file(tmp / "out.log", "earlier\n");
  SpawnSpec launch;
  // The first line pairs the shell's pid with its session id, equal only for a session leader;
  // `ps` pads the number, so the blanks are removed. `read` meets the end of the null device at
  // once and leaves `x` empty, hence the bare "read:" at the end.
  launch.argv = {"/bin/sh", "-c",
                 "echo \"$$ $(ps -o sid= -p $$ | tr -d ' ')\"; echo warn >&2; read x; echo \"read:$x\""};
  launch.in = SpawnSpec::Stream::kNull;
  launch.out = SpawnSpec::Stream::kFile;
  launch.err = SpawnSpec::Stream::kFile;
  launch.output_file = tmp / "out.log";
  launch.new_session = true;
  std::string error;
  auto child = spawn_detached(launch, &error);
  ASSERT_TRUE(child) << error;
  for (int i = 0; i < 500 && still_running(child->pid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop normally stops at the call that reaped the child, so this one asks about a pid
  // already reaped and must still answer false.
  EXPECT_FALSE(still_running(child->pid()));
  std::string pid = std::to_string(child->pid());
  EXPECT_EQ(testing_support::read_file(tmp / "out.log"), "earlier\n" + pid + " " + pid + "\nwarn\nread:\n");

  // Both streams still ask for kFile, so the launch is refused with a message of its own instead
  // of a strerror text.
  launch.output_file.clear();
  EXPECT_FALSE(spawn_detached(launch, &error));
  EXPECT_EQ(error, "no output file given");
}

// A user's terminal command: its own process group, output collected until it ends.
TEST(Subprocess, WatchedRunCollectsAProgramThatEndsInTime) {
  TempDir tmp;
  SpawnSpec launch;
  // Field 5 of /proc/<pid>/stat is the process group id; it equals the pid only when the shell
  // leads its group.
  launch.argv = {"/bin/sh", "-c", "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat) $(pwd)\"; echo warn >&2; exit 4"};
  launch.cwd = tmp.path();
  launch.in = SpawnSpec::Stream::kNull;
  launch.out = SpawnSpec::Stream::kPipe;
  launch.err = SpawnSpec::Stream::kPipe;
  launch.own_process_group = true;
  WatchResult r = run_or_leave_running(launch, std::chrono::seconds(10));
  ASSERT_TRUE(r.started) << r.start_error;
  EXPECT_FALSE(r.left_running);
  EXPECT_EQ(r.exit_status, 4);
  std::string pid = std::to_string(r.pid);
  EXPECT_EQ(r.output, pid + " " + pid + " " + tmp.path().string() + "\n");  // it leads its own group
  EXPECT_EQ(r.error_output, "warn\n");

  launch.argv = {"/nonexistent/program"};
  r = run_or_leave_running(launch, std::chrono::seconds(10));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.start_error, "No such file or directory");
}

// Past the limit the program goes on: whatever it writes later is read and dropped (a full pipe would
// stop it), and it is reaped when it ends, leaving no zombie.
TEST(Subprocess, WatchedRunLeavesALongProgramRunningAndKeepsDrainingIt) {
  TempDir tmp;
  SpawnSpec launch;
  // "first" comes before the 300 ms limit and the rest after the sleep, past it. Each 3000000-byte
  // write overfills a pipe, so `touch` is reached only if both streams go on being read.
  launch.argv = {"/bin/sh", "-c",
                 "echo first; sleep 0.6; head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; "
                 "touch " +
                     (tmp / "finished").string()};
  launch.out = SpawnSpec::Stream::kPipe;
  launch.err = SpawnSpec::Stream::kPipe;
  auto start = std::chrono::steady_clock::now();
  WatchResult r = run_or_leave_running(launch, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.left_running);
  EXPECT_FALSE(r.exit_status.has_value());
  EXPECT_EQ(r.output, "first\n");
  EXPECT_EQ(::kill(r.pid, 0), 0);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Signal 0 only asks whether the pid exists, and a zombie still counts as existing. ESRCH
  // therefore means that the child has ended and has also been reaped.
  while (std::chrono::steady_clock::now() < deadline && (::kill(r.pid, 0) == 0 || errno != ESRCH))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::exists(tmp / "finished")) << "the program was stopped by a full pipe";
  EXPECT_EQ(::kill(r.pid, 0), -1) << "not reaped";
}

// A program that ends while something it started holds its output open is reported as ended.
TEST(Subprocess, WatchedRunDoesNotWaitForWhatTheProgramLeftBehind) {
  SpawnSpec launch;
  // The background sleep inherits both pipes and holds them open for 3 s. Waiting for their end
  // would break the 2 s bound below, so the return has to follow the shell's own end.
  launch.argv = {"/bin/sh", "-c", "sleep 3 & echo parent done"};
  launch.out = SpawnSpec::Stream::kPipe;
  launch.err = SpawnSpec::Stream::kPipe;
  auto start = std::chrono::steady_clock::now();
  WatchResult r = run_or_leave_running(launch, std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(r.left_running);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "parent done\n");
}

}  // namespace
}  // namespace zom::process
