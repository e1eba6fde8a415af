// A local HTTPS server for the update tests, with a certificate authority made once per test run
// and handed to curl through CURL_CA_BUNDLE.
#pragma once

#include <memory>
#include <string>

#include "shell_test_support.h"

namespace shell_test {

struct TestCa {
  testing_support::TempDir dir;
  fs::path ca_cert() const { return dir.path() / "ca.pem"; }
  fs::path cert() const { return dir.path() / "server.pem"; }
  fs::path key() const { return dir.path() / "server.key"; }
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
        "-days 2 -subj '/CN=Tessaryn update test CA' 2>/dev/null; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > server.ext; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile server.ext 2>/dev/null";
    auto r = testing_support::run_shell(script);
    if (r.status != 0) throw std::runtime_error("could not make the test certificate authority");
    return made;
  }();
  return *ca;
}

// Serves the files of `root` over HTTPS on 127.0.0.1 (see update_server.py).
class UpdateServer {
 public:
  explicit UpdateServer(const fs::path& root) {
    const TestCa& ca = test_ca();
    const fs::path port_file = tmp_.path() / "port";
    process_ = std::make_unique<testing_support::Process>(
        std::vector<std::string>{"/usr/bin/python3", SHELL_TESTS_DIR "/update_server.py", root.string(),
                                 ca.cert().string(), ca.key().string(), port_file.string()},
        std::map<std::string, std::optional<std::string>>{}, tmp_.path(), tmp_.path() / "server.log");
    if (!eventually([&] { return fs::exists(port_file); }, std::chrono::seconds(20))) {
      throw std::runtime_error("the HTTPS test server did not start: " + process_->output());
    }
    port_ = std::stoi(testing_support::read_file(port_file));
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  testing_support::TempDir tmp_;
  std::unique_ptr<testing_support::Process> process_;
  int port_ = 0;
};

// SHA-256 of a file in lower-case hex.
inline std::string sha256_of(const fs::path& file) {
  auto r = testing_support::run_shell("sha256sum '" + file.string() + "'");
  return r.out.substr(0, 64);
}

}  // namespace shell_test
