// Our own VEK node (vek/ at the repository root) as a real peer in tests: `node vek/src/server.js` on a
// free loopback port, with its Library and data folders in a temporary folder of the test. A context
// finds it when the test hands it the node's address (`point(Environment&)`: VEK_BASE_URL) and its
// Library, which holds the local secret (`point(Paths&)`); the process environment is left as it is.
#pragma once

#include <signal.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/environment.h"
#include "base/paths.h"
#include "base/version.h"
#include "support/testing.h"

namespace zom::vek::testing {

// <repository>/vek: TESSARYN_SOURCE_DIR when the test runner sets it, else the build's source tree.
inline std::filesystem::path node_source() {
  if (const char* src = std::getenv("TESSARYN_SOURCE_DIR"); src && *src) return std::filesystem::path(src) / "vek";
  return version::repository_root(Paths::resolve().backend_root) / "vek";
}

inline std::string node_program() {
  auto found = testing_support::find_program("node");
  return found ? found->string() : "node";
}

class RealNode {
 public:
  RealNode() : RealNode(testing_support::free_port()) {}
  explicit RealNode(int port) : port_(port) { start(); }
  ~RealNode() { proc_->terminate(std::chrono::milliseconds(3000)); }
  RealNode(const RealNode&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path library() const { return dir_ / "library"; }
  std::filesystem::path data() const { return dir_ / "data"; }
  // Points a context's settings at the node (its address) and its folders at the node's Library.
  void point(Environment& env) const { env.vek_base_url = url(); }
  void point(Paths& paths) const { paths.library = library(); }
  Environment pointed(Environment env) const {
    point(env);
    return env;
  }
  Paths pointed(Paths paths) const {
    point(paths);
    return paths;
  }
  std::string secret() const {
    std::ifstream in(library() / ".vek-local-secret");
    std::string s;
    std::getline(in, s);
    return s;
  }
  std::string log() const { return proc_->output(); }
  bool running() { return proc_->running(); }

  // Ends the node at once (SIGKILL), as a crash would; restart() brings it back on the same folders.
  void kill() {
    ::kill(proc_->pid(), SIGKILL);
    proc_->wait(std::chrono::milliseconds(5000));
  }
  void restart() {
    proc_.reset();
    start();
  }

 private:
  void start() {
    const size_t from = log_size();
    proc_ = std::make_unique<testing_support::Process>(
        std::vector<std::string>{node_program(), (node_source() / "src" / "server.js").string()},
        std::map<std::string, std::optional<std::string>>{{"VEK_HOST", "127.0.0.1"},
                                                          {"VEK_PORT", std::to_string(port_)},
                                                          {"VEK_DATA_DIR", data().string()},
                                                          {"OLVANOR_LIBRARY_ROOT", library().string()},
                                                          {"VEK_SEED_ON_BOOT", "true"}},
        dir_.path(), dir_ / "node.log");
    // Its own line, not an open port: an open port could be another program's.
    // The log is appended to across restarts: only what this start wrote counts.
    const std::string listening = "listening on " + url() + " ";
    for (int i = 0; i < 3000 && proc_->output().find(listening, from) == std::string::npos; ++i) {
      if (!proc_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  size_t log_size() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(dir_ / "node.log", ec);
    return ec ? 0 : static_cast<size_t>(n);
  }

  testing_support::TempDir dir_;
  int port_;
  std::unique_ptr<testing_support::Process> proc_;
};

}  // namespace zom::vek::testing
