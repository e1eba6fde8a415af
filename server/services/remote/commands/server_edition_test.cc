#include "services/remote/commands/server_edition.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "services/remote/local_bash_testing.h"
#include "support/testing.h"

namespace zom::remote::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Values travel as positional parameters, quoted once; compose always names the install directory.
TEST(ServerEditionCommands, ValuesAreQuotedParametersOfAFixedScript) {
  // The path holds a space, a single quote and three trailing slashes, so one value covers word
  // splitting, quote escaping and slash trimming.
  std::string stop = stop_compose_stack("/opt/te ss'ryn///").render();
  EXPECT_EQ(stop.rfind("bash -c '", 0), 0u) << stop;
  // Inside single quotes a quote is written by closing, adding an escaped quote and opening again,
  // hence ss'\''ryn. The trailing slashes are gone before quoting.
  EXPECT_NE(stop.find("tessaryn '/opt/te ss'\\''ryn'"), std::string::npos) << stop;
  EXPECT_NE(stop.find("docker compose --project-directory \"$D\" -f install/docker-compose.yml"), std::string::npos);
  // The root directory has to survive the trimming: removing every trailing slash would leave no
  // path at all.
  EXPECT_EQ(install_dir_word("/"), "/");
  EXPECT_EQ(install_dir_word("/opt/x//"), "/opt/x");

  // The semicolon in the second name would end the shell command if it were not quoted. Numbers
  // travel bare, and the service names come last because their count varies.
  std::string svc = compose_services_running("/opt/t", {"backend", "we;b"}, 24, 3).render();
  EXPECT_NE(svc.find("'/opt/t' 24 3 'backend' 'we;b'"), std::string::npos) << svc;

  InstallCommandFiles f{.archive = "/tmp/tessaryn-job.a/x.tar.gz",
                        .script = "/tmp/tessaryn-job.a/x-install.sh",
                        .exports_file = "/tmp/tessaryn-job.a/exports.sh"};
  // The files follow the directory and port in a fixed order, then the two booleans as 1 and 0.
  // The script reads parameters by position, so a swapped pair would still run but with the wrong
  // meaning.
  std::string up = install_inner_upload("/opt/t", 8080, f, true, false).render();
  EXPECT_NE(up.find("'/opt/t' 8080 '/tmp/tessaryn-job.a/x.tar.gz' '/tmp/tessaryn-job.a/x-install.sh' "
                    "'/tmp/tessaryn-job.a/exports.sh' 1 0"),
            std::string::npos)
      << up;
  std::string down = install_inner_download("/opt/t", 8080, "https://x.test/i.sh", f, false, false).render();
  // The second option matters as much as the first: without it curl could follow a redirect from
  // https to another protocol.
  EXPECT_NE(down.find("--proto =https --proto-redir =https"), std::string::npos);
  EXPECT_NE(down.find("'https://x.test/i.sh'"), std::string::npos);
}

// A folder of stand-ins put first on PATH for the scripts run with the local bash.
struct Stubs {
  TempDir dir;
  // Adding a name again replaces the earlier stub, which the df and ufw tests rely on. The execute
  // permission is needed because bash passes over files it cannot execute when it searches PATH.
  void add(const std::string& name, const std::string& body) {
    write_file(dir / name, "#!/bin/bash\n" + body + "\n");
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  // Puts the stub folder first on PATH and keeps the old PATH behind it, so tools without a stub
  // still come from the system. The folder is also handed to run_bash as its second argument, and
  // status is written only when the caller asks for it.
  std::string run(const Command& c, int* status = nullptr) {
    auto r = local_bash::run_bash("export PATH='" + dir.path().string() + "':\"$PATH\"\n" + c.render(), dir.path());
    if (status) *status = r.status;
    return r.output;
  }
};

// The source of a downloaded install script travels as two more quoted parameters and reaches the
// script as TESSARYN_SOURCE_URL and TESSARYN_SOURCE_SHA256, exactly as given; without one the script
// sees neither.
TEST(ServerEditionCommands, DownloadFormHandsTheSourceToTheScript) {
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The ampersand, the quotes and $(id) would each change the command if the shell read them as
  // syntax, so the address must arrive unchanged to pass.
  const std::string url = "https://x.test/src.tar.gz?a=1&b='$(id)'";
  Stubs s;
  InstallCommandFiles f{.work_dir = s.dir.path().string()};
  Command with = install_inner_download("/opt/t", 8080, "https://x.test/i.sh", f, true, false, {url, digest});
  std::string text = with.render();
  // Cuts the text from the quote that closes the script, leaving just the parameters. Counting
  // from the directory as $1, the two flags are $6 and $7, so the source address is $8 and its
  // digest $9; an empty value still appears as '' to keep that numbering.
  EXPECT_EQ(text.substr(text.rfind("' tessaryn ")),
            "' tessaryn '/opt/t' 8080 'https://x.test/i.sh' '" + f.work_dir +
                R"(' '' 1 0 'https://x.test/src.tar.gz?a=1&b='\''$(id)'\''' ')" + digest + "'");
  EXPECT_NE(text.find(R"(export TESSARYN_SOURCE_URL="$8")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(export TESSARYN_SOURCE_SHA256="$9")"), std::string::npos) << text;

  // curl writes the "downloaded" script: it prints what it was handed.
  s.add("curl", R"SH(while [ $# -gt 0 ]; do [ "$1" = -o ] && out="$2"; shift; done
printf '%s\n' 'echo "src=[${TESSARYN_SOURCE_URL-unset}] sha=[${TESSARYN_SOURCE_SHA256-unset}] force=[${TESSARYN_FORCE_REINSTALL-}]"' > "$out")SH");
  int status = -1;
  std::string out = s.run(with, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[tessaryn-remote] Source archive (SHA-256 " + digest + ") from: " + url), std::string::npos)
      << out;
  // The first flag, true here, reaches the script as TESSARYN_FORCE_REINSTALL=1.
  EXPECT_NE(out.find("src=[" + url + "] sha=[" + digest + "] force=[1]"), std::string::npos) << out;

  Command without = install_inner_download("/opt/t", 8080, "https://x.test/i.sh", f, false, false);
  std::string plain = without.render();
  EXPECT_EQ(plain.substr(plain.rfind("' tessaryn ")),
            "' tessaryn '/opt/t' 8080 'https://x.test/i.sh' '" + f.work_dir + "' '' 0 0 '' ''");
  out = s.run(without, &status);
  EXPECT_EQ(status, 0) << out;
  // The ${NAME-unset} form prints "unset" only for a variable that does not exist. One exported
  // with an empty value would print [] and fail here, so the script must skip the export when no
  // source is given.
  EXPECT_NE(out.find("src=[unset] sha=[unset] force=[]"), std::string::npos) << out;
  EXPECT_EQ(out.find("Source archive"), std::string::npos) << out;
}

TEST(ServerEditionCommands, PreflightStopsAtTheFirstFailingCheck) {
  TempDir tmp;
  // Only the parent is created. The install directory stays missing through the table, so a
  // passing case also covers a first install.
  fs::create_directories(tmp / "opt");
  std::string dir = (tmp / "opt/tessaryn").string();
  // Inputs for the fake tools and the marker expected in the output. An empty avail makes df fail,
  // listener is the line ss prints, and docker_info is docker's exit status. The port rows go both
  // ways: a listener on 18080 must not block 8080, nor one on 8080 block 808, so matching the port
  // as a plain substring would fail.
  struct Case {
    const char* name;
    std::string uname_s, uname_m, avail, listener, docker_info;
    std::string install_dir;
    int port;
    const char* expect;
  } cases[] = {
      {"linux passes", "Linux", "x86_64", "5000000", "", "0", dir, 8080, "PREFLIGHT_OK"},
      {"darwin", "Darwin", "x86_64", "5000000", "", "0", dir, 8080, "PREFLIGHT_FAIL:preflight_os_unsupported:Darwin"},
      {"armv7l", "Linux", "armv7l", "5000000", "", "0", dir, 8080, "PREFLIGHT_FAIL:preflight_arch_unsupported:armv7l"},
      {"disk low", "Linux", "aarch64", "1000", "", "0", dir, 8080,
       "PREFLIGHT_FAIL:preflight_disk_low:avail_kb=1000 min_kb=262144"},
      {"tcp 8080 held", "Linux", "x86_64", "5000000", "tcp LISTEN 0 4096 0.0.0.0:8080 0.0.0.0:*", "0", dir, 8080,
       "PREFLIGHT_FAIL:preflight_port_in_use"},
      {"udp 8080 held", "Linux", "x86_64", "5000000", "udp UNCONN 0 0 [::]:8080 [::]:*", "0", dir, 8080,
       "PREFLIGHT_FAIL:preflight_port_in_use"},
      {"18080 is not 8080", "Linux", "x86_64", "5000000", "tcp LISTEN 0 4096 0.0.0.0:18080 0.0.0.0:*", "0", dir, 8080,
       "PREFLIGHT_OK"},
      {"8080 is not 808", "Linux", "x86_64", "5000000", "tcp LISTEN 0 4096 0.0.0.0:8080 0.0.0.0:*", "0", dir, 808,
       "PREFLIGHT_OK"},
      {"parent missing", "Linux", "x86_64", "", "", "0", (tmp / "nope/x").string(), 8080,
       "PREFLIGHT_FAIL:preflight_install_dir_not_writable:parent missing"},
      {"docker down", "Linux", "x86_64", "5000000", "", "1", dir, 8080, "PREFLIGHT_FAIL:preflight_docker_unavailable"},
  };
  for (const auto& c : cases) {
    Stubs s;
    // The closing exit 0 is needed because, when asked for -s, the last test is false and would
    // otherwise become the stub's exit status.
    s.add("uname", "[ \"$1\" = -s ] && echo '" + c.uname_s + "'; [ \"$1\" = -m ] && echo '" + c.uname_m + "'; exit 0");
    // The free space is the fourth column of the second line, as in df's portable layout. With a
    // minimum of 262144 KB, 5000000 passes and 1000 fails.
    s.add("df", c.avail.empty()
                    ? "exit 1"
                    : "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'; echo '/dev/x 1 2 " + c.avail +
                          " 1% /'");
    s.add("ss", "echo '" + c.listener + "'");
    s.add("docker", "exit " + c.docker_info);
    int status = -1;
    std::string out = s.run(install_preflight(c.install_dir, c.port, 262144, true), &status);
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.name << "\n" << out;
    // Marker and exit status must agree: 0 goes with PREFLIGHT_OK and 1 with the failure markers
    // in the table.
    EXPECT_EQ(status, std::string(c.expect) == "PREFLIGHT_OK" ? 0 : 1) << c.name;
  }
  // A missing install directory (two levels) under a writable parent: df is asked about the nearest
  // folder that exists, and the threshold holds there.
  Stubs s;
  s.add("uname", "[ \"$1\" = -s ] && echo Linux || echo x86_64");
  std::string parent = (tmp / "opt").string();
  // This df answers just for the parent folder and fails for other paths, so the disk_low marker
  // below can appear only if the script climbed from opt/tessaryn/sub past the missing
  // opt/tessaryn to opt.
  s.add("df", "[ \"$2\" = '" + parent +
                  "' ] || exit 1; echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'; echo '/dev/x 1 2 "
                  "1000 1% /'");
  s.add("ss", "true");
  s.add("docker", "exit 0");
  std::string deeper = dir + "/sub";
  std::string out = s.run(install_preflight(deeper, 8080, 262144, false));
  EXPECT_NE(out.find("[preflight] Disk: checking " + parent + " (the install directory does not exist yet)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("PREFLIGHT_FAIL:preflight_disk_low:avail_kb=1000 min_kb=262144"), std::string::npos) << out;
  // A df that cannot answer: the threshold is skipped with a warning.
  s.add("df", "exit 1");
  out = s.run(install_preflight(dir, 8080, 262144, false));
  EXPECT_NE(out.find("[preflight:warn] Could not read free disk for path; skipping disk threshold."),
            std::string::npos);
  EXPECT_NE(out.find("[preflight] Install dir will be created under writable parent OK"), std::string::npos);
  EXPECT_NE(out.find("PREFLIGHT_OK"), std::string::npos);
  // A probe file that cannot be made stops the script without a marker.
  fs::create_directories(dir);
  // A directory already holds the probe's name, so creating a file there fails even for root,
  // which a read-only folder would not ensure.
  fs::create_directories(fs::path(dir) / ".tessaryn_preflight_w");
  // Starts at 0 so that the check below passes only if the run really reported a failure.
  int status = 0;
  out = s.run(install_preflight(dir, 8080, 262144, true), &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out.find("PREFLIGHT_OK"), std::string::npos) << out;
  EXPECT_EQ(out.find("PREFLIGHT_FAIL"), std::string::npos) << out;
}

TEST(ServerEditionCommands, FrontendPortAndUfw) {
  TempDir tmp;
  // The key appears twice and the last line ends in a carriage return. The last value wins and the
  // return is stripped, giving exactly 8081.
  write_file(tmp / ".env", "TESSARYN_FRONTEND_PORT=8080\nX=1\nTESSARYN_FRONTEND_PORT=8081\r\n");
  Stubs s;
  EXPECT_EQ(s.run(read_frontend_port(tmp.path().string())), "8081");
  // A missing folder gives empty output rather than an error text, so a caller can tell that no
  // port was found.
  EXPECT_EQ(s.run(read_frontend_port((tmp / "missing").string())), "");

  s.add("ufw", "echo \"ufw $*\" >> '" + (tmp / "ufw.log").string() +
                   "'; [ \"$1\" = status ] && echo 'Status: inactive'; exit 0");
  std::string out = s.run(open_ufw_port(8080));
  EXPECT_NE(out.find("UFW: allowed TCP 8080 (UFW inactive — rule saved for when you enable UFW)."), std::string::npos);
  // This has to be checked before the next run, because both ufw stubs append to the same log and
  // the active case does add a reload.
  EXPECT_EQ(testing_support::read_file(tmp / "ufw.log").find("reload"), std::string::npos);
  s.add("ufw", "echo \"ufw $*\" >> '" + (tmp / "ufw.log").string() +
                   "'; [ \"$1\" = status ] && echo 'Status: active'; exit 0");
  out = s.run(open_ufw_port(8080));
  EXPECT_NE(out.find("UFW: allowed TCP 8080 and reloaded (firewall active)."), std::string::npos);
  EXPECT_NE(testing_support::read_file(tmp / "ufw.log").find("ufw reload"), std::string::npos);
}

TEST(ServerEditionCommands, InnerUploadCommandRemovesItsFilesWhateverTheScriptDid) {
  TempDir tmp;
  write_file(tmp / "src.tar.gz", "x");
  // The script prints the environment it was given and then fails with 3, a status unlikely to
  // come from the wrapper itself.
  write_file(tmp / "install.sh",
             "echo \"dir=$TESSARYN_INSTALL_DIR port=$TESSARYN_FRONTEND_PORT up=${TESSARYN_UPGRADE:-} "
             "uri=$ZOM_DB_URI\"; exit 3\n");
  // The %40 must reach the script as written; decoding it would put a second @ into the database
  // address.
  write_file(tmp / "exports.sh", "export ZOM_DB_URI='postgresql://a%40b:p@h:5432/t'; ");
  Stubs s;
  InstallCommandFiles f{.archive = (tmp / "src.tar.gz").string(),
                        .script = (tmp / "install.sh").string(),
                        .exports_file = (tmp / "exports.sh").string()};
  int status = 0;
  // The trailing slash is trimmed to /opt/t, and the second flag, true here, shows up as
  // TESSARYN_UPGRADE=1.
  std::string out = s.run(install_inner_upload("/opt/t/", 8090, f, false, true), &status);
  // The cleanup must not hide the script's result: the files are removed, yet its own exit status
  // comes back.
  EXPECT_EQ(status, 3);
  EXPECT_NE(out.find("dir=/opt/t port=8090 up=1 uri=postgresql://a%40b:p@h:5432/t"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(tmp / "src.tar.gz"));
  EXPECT_FALSE(fs::exists(tmp / "install.sh"));
  EXPECT_FALSE(fs::exists(tmp / "exports.sh"));
}

// ---- Safe update and rollback, run with the local bash against a docker stand-in ----

// An install tree: app/ with code and data, install/, .env; docker logs its calls and lists the
// services of <dir>/services (config fails when that file is missing).
struct InstallTree {
  TempDir tmp;
  Stubs stubs;
  fs::path dir = tmp / "opt/tessaryn";
  fs::path work = tmp / "job";
  InstallTree() {
    write_file(dir / "app/code.txt", "current code\n");
    // The database and node_modules are here because archives must leave them out and a restore
    // must carry them over.
    write_file(dir / "app/server/zom/data/app.db", "DATA");
    write_file(dir / "app/node_modules/m.js", "dep");
    write_file(dir / "install/docker-compose.yml", "services: {}\n");
    write_file(dir / ".env", "TESSARYN_FRONTEND_PORT=8090\n");
    write_file(dir / "services", "backend\nweb\n");
    fs::create_directories(work);
    // Each call is logged before it is answered. Asking for the services prints the services file,
    // or an error and status 1 when it is missing; an up call fails once a file named up-fails
    // exists; other calls succeed.
    stubs.add("docker", "echo \"docker $*\" >> '" + (tmp / "docker.log").string() + "'\n" +
                            "case \"$*\" in *'config --services'*) cat '" + (dir / "services").string() +
                            "' 2>/dev/null || { echo 'yaml: line 2: bad' >&2; exit 1; } ;; *' up '*) [ -f '" +
                            (tmp / "up-fails").string() + "' ] && exit 1 ;; esac\nexit 0");
  }
  // The log does not exist until docker is first called, so an empty string means the command
  // never reached docker.
  std::string docker_calls() const {
    return fs::exists(tmp / "docker.log") ? testing_support::read_file(tmp / "docker.log") : "";
  }
};

TEST(ServerEditionCommands, UpdatePrecheckExitsAndFiles) {
  // Each case but the last damages one part of a complete tree, and the status tells which part. A
  // services file with just a blank line counts as no services and gives 4, not the 5 of a failing
  // config.
  struct Case {
    const char* name;
    std::function<void(InstallTree&)> arrange;
    int status;
    const char* out;
  } cases[] = {
      {"no install dir", [](InstallTree& t) { fs::remove_all(t.dir); }, 1, ""},
      {"no compose file", [](InstallTree& t) { fs::remove(t.dir / "install/docker-compose.yml"); }, 2, ""},
      {"no .env", [](InstallTree& t) { fs::remove(t.dir / ".env"); }, 3, ""},
      {"no app/", [](InstallTree& t) { fs::remove_all(t.dir / "app"); }, 3, ""},
      {"config fails", [](InstallTree& t) { fs::remove(t.dir / "services"); }, 5,
       "COMPOSE_CONFIG_ERR\nyaml: line 2: bad"},
      {"no services", [](InstallTree& t) { write_file(t.dir / "services", "\n"); }, 4, ""},
      {"complete", [](InstallTree&) {}, 0, "[update:precheck] Existing install, compose, and data paths OK."},
  };
  for (const auto& c : cases) {
    InstallTree t;
    c.arrange(t);
    int status = -1;
    std::string out = t.stubs.run(update_precheck(t.dir.string(), t.work.string()), &status);
    EXPECT_EQ(status, c.status) << c.name << "\n" << out;
    // An empty expected text is found in every output, so those cases are judged by status alone.
    EXPECT_NE(out.find(c.out), std::string::npos) << c.name << "\n" << out;
    if (c.status >= 4) {
      EXPECT_TRUE(fs::exists(t.work / "tsy_svc.txt")) << c.name;  // in the job's folder
    }
    // The tree starts without a data folder, so a passing precheck must have created it.
    if (c.status == 0) {
      EXPECT_TRUE(fs::is_directory(t.dir / "data"));
    }
    if (c.status >= 1 && c.status <= 3) {
      EXPECT_EQ(t.docker_calls(), "") << c.name;  // compose is not asked
    }
  }
}

TEST(ServerEditionCommands, ServerVersionFromTheHealthBody) {
  // With python3 the value is trimmed, a missing key gives a blank line and a body that is not
  // JSON gives nothing. The fallback takes the last match, so a nested version wins: 1.1 rather
  // than 1.0.
  struct Case {
    const char* body;
    bool python;
    const char* out;
  } cases[] = {
      {R"({"status":"healthy","version":" 1.4.2 "})", true, "1.4.2\n"},
      {R"({"status":"healthy"})", true, "\n"},
      {"<html>not json</html>", true, ""},
      {R"({"version":"1.0","build":{"version":"1.1"}})", false, "1.1\n"},
  };
  for (const auto& c : cases) {
    InstallTree t;
    write_file(t.tmp / "body", c.body);
    // curl writes the body where -o points and records the address
    t.stubs.add("curl", "while [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\"; shift ;; http*) echo \"$1\" > '" +
                            (t.tmp / "url").string() + "' ;; esac; shift; done; cp '" + (t.tmp / "body").string() +
                            "' \"$out\"");
    // The 8080 passed here is just a fallback: the tree's .env says 8090, and that is the port the
    // recorded address must show.
    std::string rendered = read_server_version(t.dir.string(), 8080, t.work.string()).render();
    std::string out;
    if (c.python) {
      out = t.stubs.run(read_server_version(t.dir.string(), 8080, t.work.string()));
    } else {
      // A PATH without python3: the pattern fallback.
      fs::path bin = t.tmp / "bin";
      fs::create_directories(bin);
      // The listed tools are linked from /usr/bin and python3 is left out on purpose. The curl
      // stub needs cp, so a shorter list can break the stub rather than the command.
      for (const char* tool : {"bash", "grep", "tail", "sed", "cut", "tr", "rm", "cat", "cp"}) {
        fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
      }
      fs::copy(t.stubs.dir / "curl", bin / "curl");
      // PATH is replaced here, not extended, which is why Stubs::run cannot be used: it would keep
      // the system folders and find python3 again.
      auto r = local_bash::run_bash("export PATH='" + bin.string() + "'\n" + rendered, t.tmp.path());
      out = r.output;
    }
    EXPECT_EQ(out, c.out) << c.body;
    EXPECT_EQ(testing_support::read_file(t.tmp / "url"), "http://127.0.0.1:8090/health\n");  // the port of .env
    EXPECT_TRUE(fs::exists(t.work / "version_body"));
  }
  InstallTree t;
  fs::remove(t.dir / ".env");
  // With no .env the port passed in is used, and a curl that fails must leave the output empty.
  t.stubs.add("curl", "echo \"$*\" > '" + (t.tmp / "args").string() + "'; exit 7");
  EXPECT_EQ(t.stubs.run(read_server_version(t.dir.string(), 8123, t.work.string())), "");
  EXPECT_NE(testing_support::read_file(t.tmp / "args").find("http://127.0.0.1:8123/health"), std::string::npos);
}

TEST(ServerEditionCommands, RollbackArchivesAreCodeOnlyPrivateAndTheNewestFive) {
  InstallTree t;
  std::vector<std::string> paths;
  // Six archives are made because five are kept, so the last run must remove exactly one.
  for (int i = 0; i < 6; ++i) {
    int status = -1;
    std::string out = t.stubs.run(create_rollback_archive(t.dir.string() + "/"), &status);
    ASSERT_EQ(status, 0) << out;
    auto at = out.find("ROLLBACK_PATH=");
    ASSERT_NE(at, std::string::npos) << out;
    // The marker is 14 characters long, so the path starts at at + 14 and runs up to the line
    // break.
    paths.push_back(out.substr(at + 14, out.find('\n', at) - at - 14));
    EXPECT_NE(out.find("ROLLBACK_ISO=20"), std::string::npos);
  }
  fs::path rb = t.dir / ".tessaryn-rollback";
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(rb)) {
    ++kept;
    // The mask leaves out the set-id and sticky bits. Owner read and write means mode 0600, and
    // the folder below must be 0700.
    EXPECT_EQ(fs::status(e).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(kept, 5u);
  EXPECT_FALSE(fs::exists(paths[0]));  // the oldest went
  EXPECT_TRUE(fs::exists(paths[5]));
  EXPECT_EQ(fs::status(rb).permissions() & fs::perms::all, fs::perms::owner_all);
  // Runs this close together can fall within the same second, so names built from the time alone
  // could collide and one archive would overwrite another.
  std::set<std::string> unique(paths.begin(), paths.end());
  EXPECT_EQ(unique.size(), 6u);  // a taken name gets -N
  EXPECT_NE(paths[5].find(rb.string() + "/tessaryn-code-"), std::string::npos);
  auto listing = local_bash::bash_output("tar -tzf '" + paths[5] + "'");
  EXPECT_NE(listing.find("app/code.txt"), std::string::npos);
  EXPECT_NE(listing.find("install/docker-compose.yml"), std::string::npos);
  EXPECT_NE(listing.find(".env"), std::string::npos);
  // Data stays out of the archive so that rolling back the code cannot bring back an old database.
  EXPECT_EQ(listing.find("app/server/zom/data"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("node_modules"), std::string::npos);
  EXPECT_EQ(listing.find("tessaryn-rollback"), std::string::npos);
}

// A rollback archive of a tree where app/code.txt reads "old code".
std::string old_archive(InstallTree& t) {
  std::string out = t.stubs.run(create_rollback_archive(t.dir.string()));
  auto at = out.find("ROLLBACK_PATH=");
  std::string path = out.substr(at + 14, out.find('\n', at) - at - 14);
  write_file(t.dir / "app/code.txt", "new code\n");
  write_file(t.dir / "app/added.txt", "only in the new code\n");
  write_file(t.dir / "app/server/zom/data/app.db", "DATA written by the new version");
  write_file(t.dir / ".env", "TESSARYN_FRONTEND_PORT=8090\nNEW=1\n");
  return path;
}

TEST(ServerEditionCommands, RestoreSwapsTheCodeAndKeepsTheData) {
  InstallTree t;
  write_file(t.dir / "app/code.txt", "old code\n");
  std::string archive = old_archive(t);
  int status = -1;
  // The last argument is a check that decides whether the archive may be used; true accepts it.
  std::string out = t.stubs.run(restore_rollback_archive(t.dir.string(), archive, Command{"true"}), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[update:rollback] Restored app/install from snapshot and restarted compose."), std::string::npos);
  EXPECT_EQ(testing_support::read_file(t.dir / "app/code.txt"), "old code\n");
  // A file that exists only in the new code must vanish, which shows that app/ is replaced and not
  // merely unpacked over.
  EXPECT_FALSE(fs::exists(t.dir / "app/added.txt"));
  EXPECT_EQ(testing_support::read_file(t.dir / "app/server/zom/data/app.db"), "DATA written by the new version");
  // The archive holds no node_modules, so the folder must have been carried over from the replaced
  // tree.
  EXPECT_EQ(testing_support::read_file(t.dir / "app/node_modules/m.js"), "dep");
  EXPECT_EQ(testing_support::read_file(t.dir / ".env"), "TESSARYN_FRONTEND_PORT=8090\n");
  std::string calls = t.docker_calls();
  EXPECT_LT(calls.find("down --remove-orphans"), calls.find("up -d --build")) << calls;
  // The working folder of the restore lies inside the install directory and must be gone after
  // success.
  for (const auto& e : fs::directory_iterator(t.dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tessaryn-restore-"), std::string::npos);
  }
}

TEST(ServerEditionCommands, RestoreRefusalsLeaveEverythingAsItWas) {
  // The function gets the tree and a valid archive and returns the path to restore. The refused
  // archives include one with a link as a member and one whose name lies in the rollback folder
  // but is itself a link leading out of it.
  struct Case {
    const char* name;
    std::function<std::string(InstallTree&, const std::string&)> archive;  // the path to restore
    int status;
    const char* line;
  } cases[] = {
      {"missing",
       [](InstallTree& t, const std::string&) { return (t.dir / ".tessaryn-rollback/gone.tar.gz").string(); }, 2,
       "[update:rollback] Snapshot not found: "},
      {"check refuses", [](InstallTree&, const std::string& a) { return a; }, 1, "refused by the check"},
      {"link member",
       [](InstallTree& t, const std::string&) {
         fs::path src = t.tmp / "evil";
         fs::create_directories(src / "app");
         fs::create_directories(src / "install");
         fs::create_symlink("/etc/passwd", src / "app/passwd");
         std::string a = (t.dir / ".tessaryn-rollback/tessaryn-code-x.tar.gz").string();
         local_bash::bash_output("tar -czf '" + a + "' -C '" + src.string() + "' app install");
         return a;
       },
       3, "[update:rollback] Snapshot refused: it holds links or special files"},
      {"archive outside the folder",
       [](InstallTree& t, const std::string& a) {
         fs::rename(a, t.tmp / "elsewhere.tar.gz");
         fs::create_symlink(t.tmp / "elsewhere.tar.gz", a);
         return a;
       },
       3, "does not resolve inside"},
  };
  for (const auto& c : cases) {
    InstallTree t;
    write_file(t.dir / "app/code.txt", "old code\n");
    // old_archive runs before the case's own function, so the rollback folder already exists when
    // the link case writes its archive there.
    std::string archive = c.archive(t, old_archive(t));
    // The refusing check is chosen by the case's name, so renaming that row in the table would
    // quietly turn it into an accepted restore.
    Command check =
        std::string(c.name) == "check refuses" ? Command::script("echo refused by the check; exit 1") : Command{"true"};
    int status = -1;
    std::string out = t.stubs.run(restore_rollback_archive(t.dir.string(), archive, check), &status);
    EXPECT_EQ(status, c.status) << c.name << "\n" << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(t.docker_calls(), "") << c.name;  // the stack was not touched
    // Refusal has to come before any change, so the tree still holds the code written after the
    // archive was made.
    EXPECT_EQ(testing_support::read_file(t.dir / "app/code.txt"), "new code\n") << c.name;
  }
}

TEST(ServerEditionCommands, RestoreFailingMidwayPutsTheOldTreesBack) {
  InstallTree t;
  write_file(t.dir / "app/code.txt", "old code\n");
  std::string archive = old_archive(t);
  // mv fails when it would put the archive's install/ in place: app/ is already swapped by then.
  t.stubs.add("mv", "case \"$*\" in */new/install*) echo 'mv: disk full' >&2; exit 1 ;; esac; exec /bin/mv \"$@\"");
  int status = -1;
  std::string out = t.stubs.run(restore_rollback_archive(t.dir.string(), archive, Command{"true"}), &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("[update:rollback] Restore failed; the previous app/, install/ and .env were put back."),
            std::string::npos)
      << out;
  // Since app/ had been swapped already, finding the new code again proves that the swap was
  // undone, not just stopped.
  EXPECT_EQ(testing_support::read_file(t.dir / "app/code.txt"), "new code\n");
  EXPECT_EQ(testing_support::read_file(t.dir / "app/server/zom/data/app.db"), "DATA written by the new version");
  EXPECT_TRUE(fs::exists(t.dir / "install/docker-compose.yml"));
  EXPECT_EQ(testing_support::read_file(t.dir / ".env"), "TESSARYN_FRONTEND_PORT=8090\nNEW=1\n");
  std::string calls = t.docker_calls();
  EXPECT_NE(calls.find("up -d"), std::string::npos) << calls;  // the stack it took down runs again
  // The trees are back as they were, so the stack is started again without a rebuild.
  EXPECT_EQ(calls.find("--build"), std::string::npos) << calls;
  // The archive's up failing after the swap: the restored code stays, the restore reports failure.
  InstallTree u;
  write_file(u.dir / "app/code.txt", "old code\n");
  archive = old_archive(u);
  // This file makes the docker stub fail on up, after down has already succeeded.
  write_file(u.tmp / "up-fails", "");
  out = u.stubs.run(restore_rollback_archive(u.dir.string(), archive, Command{"true"}), &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(testing_support::read_file(u.dir / "app/code.txt"), "old code\n");
}

}  // namespace
}  // namespace zom::remote::commands
