#include "services/remote/commands/server_edition.h"

#include <gtest/gtest.h>

#include <filesystem>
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
  std::string stop = stop_compose_stack("/opt/te ss'ryn///").render();
  EXPECT_EQ(stop.rfind("bash -c '", 0), 0u) << stop;
  EXPECT_NE(stop.find("tessaryn '/opt/te ss'\\''ryn'"), std::string::npos) << stop;
  EXPECT_NE(stop.find("docker compose --project-directory \"$D\" -f install/docker-compose.yml"), std::string::npos);
  EXPECT_EQ(install_dir_word("/"), "/");
  EXPECT_EQ(install_dir_word("/opt/x//"), "/opt/x");

  std::string svc = compose_services_running("/opt/t", {"backend", "we;b"}, 24, 3).render();
  EXPECT_NE(svc.find("'/opt/t' 24 3 'backend' 'we;b'"), std::string::npos) << svc;

  InstallCommandFiles f{.archive = "/tmp/tessaryn-job.a/x.tar.gz",
                        .script = "/tmp/tessaryn-job.a/x-install.sh",
                        .exports_file = "/tmp/tessaryn-job.a/exports.sh"};
  std::string up = install_inner_upload("/opt/t", 8080, f, true, false).render();
  EXPECT_NE(up.find("'/opt/t' 8080 '/tmp/tessaryn-job.a/x.tar.gz' '/tmp/tessaryn-job.a/x-install.sh' "
                    "'/tmp/tessaryn-job.a/exports.sh' 1 0"),
            std::string::npos)
      << up;
  std::string down = install_inner_download("/opt/t", 8080, "https://x.test/i.sh", f, false, false).render();
  EXPECT_NE(down.find("--proto =https --proto-redir =https"), std::string::npos);
  EXPECT_NE(down.find("'https://x.test/i.sh'"), std::string::npos);
}

// A folder of stand-ins put first on PATH for the scripts run with the local bash.
struct Stubs {
  TempDir dir;
  void add(const std::string& name, const std::string& body) {
    write_file(dir / name, "#!/bin/bash\n" + body + "\n");
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  std::string run(const Command& c, int* status = nullptr) {
    auto r = local_bash::run_bash("export PATH='" + dir.path().string() + "':\"$PATH\"\n" + c.render(), dir.path());
    if (status) *status = r.status;
    return r.output;
  }
};

TEST(ServerEditionCommands, PreflightStopsAtTheFirstFailingCheck) {
  TempDir tmp;
  fs::create_directories(tmp / "opt");
  std::string dir = (tmp / "opt/tessaryn").string();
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
    s.add("uname", "[ \"$1\" = -s ] && echo '" + c.uname_s + "'; [ \"$1\" = -m ] && echo '" + c.uname_m + "'; exit 0");
    s.add("df", c.avail.empty()
                    ? "exit 1"
                    : "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'; echo '/dev/x 1 2 " + c.avail +
                          " 1% /'");
    s.add("ss", "echo '" + c.listener + "'");
    s.add("docker", "exit " + c.docker_info);
    int status = -1;
    std::string out = s.run(install_preflight(c.install_dir, c.port, 262144, true), &status);
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(status, std::string(c.expect) == "PREFLIGHT_OK" ? 0 : 1) << c.name;
  }
  // A missing install directory under a writable parent: the disk threshold is skipped with a warning.
  Stubs s;
  s.add("uname", "[ \"$1\" = -s ] && echo Linux || echo x86_64");
  s.add("df", "exit 1");
  s.add("ss", "true");
  s.add("docker", "exit 0");
  std::string out = s.run(install_preflight(dir, 8080, 262144, false));
  EXPECT_NE(out.find("[preflight:warn] Could not read free disk for path; skipping disk threshold."),
            std::string::npos);
  EXPECT_NE(out.find("[preflight] Install dir will be created under writable parent OK"), std::string::npos);
  EXPECT_NE(out.find("PREFLIGHT_OK"), std::string::npos);
  // A probe file that cannot be made stops the script without a marker.
  fs::create_directories(dir);
  fs::create_directories(fs::path(dir) / ".tessaryn_preflight_w");
  int status = 0;
  out = s.run(install_preflight(dir, 8080, 262144, true), &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out.find("PREFLIGHT_OK"), std::string::npos) << out;
  EXPECT_EQ(out.find("PREFLIGHT_FAIL"), std::string::npos) << out;
}

TEST(ServerEditionCommands, FrontendPortAndUfw) {
  TempDir tmp;
  write_file(tmp / ".env", "TESSARYN_FRONTEND_PORT=8080\nX=1\nTESSARYN_FRONTEND_PORT=8081\r\n");
  Stubs s;
  EXPECT_EQ(s.run(read_frontend_port(tmp.path().string())), "8081");
  EXPECT_EQ(s.run(read_frontend_port((tmp / "missing").string())), "");

  s.add("ufw", "echo \"ufw $*\" >> '" + (tmp / "ufw.log").string() +
                   "'; [ \"$1\" = status ] && echo 'Status: inactive'; exit 0");
  std::string out = s.run(open_ufw_port(8080));
  EXPECT_NE(out.find("UFW: allowed TCP 8080 (UFW inactive — rule saved for when you enable UFW)."), std::string::npos);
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
  write_file(tmp / "install.sh",
             "echo \"dir=$TESSARYN_INSTALL_DIR port=$TESSARYN_FRONTEND_PORT up=${TESSARYN_UPGRADE:-} "
             "uri=$ZOM_DB_URI\"; exit 3\n");
  write_file(tmp / "exports.sh", "export ZOM_DB_URI='postgresql://a%40b:p@h:5432/t'; ");
  Stubs s;
  InstallCommandFiles f{.archive = (tmp / "src.tar.gz").string(),
                        .script = (tmp / "install.sh").string(),
                        .exports_file = (tmp / "exports.sh").string()};
  int status = 0;
  std::string out = s.run(install_inner_upload("/opt/t/", 8090, f, false, true), &status);
  EXPECT_EQ(status, 3);
  EXPECT_NE(out.find("dir=/opt/t port=8090 up=1 uri=postgresql://a%40b:p@h:5432/t"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(tmp / "src.tar.gz"));
  EXPECT_FALSE(fs::exists(tmp / "install.sh"));
  EXPECT_FALSE(fs::exists(tmp / "exports.sh"));
}

}  // namespace
}  // namespace zom::remote::commands
