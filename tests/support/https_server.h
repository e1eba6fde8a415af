// A local HTTPS server for tests of downloads and signed manifests, with a certificate authority made
// once per test run; clients trust it through CURL_CA_BUNDLE (the curl program, and the backend's
// outbound client, which adds it beside the system's store).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace testing_support {

struct TestCa {
  TempDir dir;
  std::filesystem::path ca_cert() const { return dir.path() / "ca.pem"; }
  std::filesystem::path cert() const { return dir.path() / "server.pem"; }
  std::filesystem::path key() const { return dir.path() / "server.key"; }
};

// The authority and a server certificate for 127.0.0.1 and localhost that it signed.
inline const TestCa& test_ca() {
  static const TestCa* ca = [] {
    auto* made = new TestCa();
    const std::string d = made->dir.path().string();
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=Tessaryn test CA' 2>/dev/null; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > server.ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext 2>/dev/null";
    auto r = run_shell(script);
    if (r.status != 0) throw std::runtime_error("could not make the test certificate authority");
    return made;
  }();
  return *ca;
}

// Serves the files of `root` over HTTPS on 127.0.0.1 (see https_server.py).
class HttpsFileServer {
 public:
  explicit HttpsFileServer(const std::filesystem::path& root) {
    const TestCa& ca = test_ca();
    const std::filesystem::path port_file = tmp_.path() / "port";
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/python3", TESSARYN_TEST_SUPPORT_DIR "/https_server.py", root.string(),
                                 ca.cert().string(), ca.key().string(), port_file.string()},
        std::map<std::string, std::optional<std::string>>{}, tmp_.path(), tmp_.path() / "server.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!std::filesystem::exists(port_file)) {
      throw std::runtime_error("the HTTPS test server did not start: " + process_->output());
    }
    port_ = std::stoi(read_file(port_file));
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  TempDir tmp_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// SHA-256 of a file in lower-case hex.
inline std::string sha256_of(const std::filesystem::path& file) {
  auto r = run_shell("sha256sum '" + file.string() + "'");
  return r.out.substr(0, 64);
}

}  // namespace testing_support
