// A stand-in for tessaryn-backend in the shell's tests: records how it was started and answers
// /health with the version it was given.
//
//   port     --port N, else TESSARYN_BACKEND_PORT
//   version  TESSARYN_APP_VERSION, else FAKE_BACKEND_VERSION, else "0.0.0"
//   record   FAKE_BACKEND_RECORD_DIR/<pid>.json: argv, working folder and the whole environment
//   health   FAKE_BACKEND_HEALTH=never answers 503
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
  using json = nlohmann::ordered_json;
  std::string port_text;
  // Stops one short of the end so that argv[i + 1] exists; a --port given last without a value is
  // ignored. If the option is repeated, the later one wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port_text = argv[i + 1];
  }
  if (port_text.empty() && std::getenv("TESSARYN_BACKEND_PORT")) port_text = std::getenv("TESSARYN_BACKEND_PORT");
  const int port = std::atoi(port_text.c_str());
  std::string version = "0.0.0";
  // The order sets the priority: TESSARYN_APP_VERSION is read second and overwrites the fake's own
  // variable, so a bundle start reports the version the shell handed over.
  if (const char* v = std::getenv("FAKE_BACKEND_VERSION")) version = v;
  if (const char* v = std::getenv("TESSARYN_APP_VERSION")) version = v;
  const bool healthy =
      !std::getenv("FAKE_BACKEND_HEALTH") || std::string(std::getenv("FAKE_BACKEND_HEALTH")) != "never";

  // The record is written before the server listens, so once the port is open the record is
  // complete. Without the variable none is written.
  if (const char* dir = std::getenv("FAKE_BACKEND_RECORD_DIR")) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    json record = {{"pid", ::getpid()},
                   {"started_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()},
                   {"port", port},
                   {"cwd", std::filesystem::current_path().string()}};
    record["argv"] = json::array();
    for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
    record["env"] = json::object();
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      // Splits at the first equals sign only, so A=b=c is stored as A with the value "b=c".
      if (eq != std::string::npos) record["env"][kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    const std::filesystem::path final_path = std::filesystem::path(dir) / (std::to_string(::getpid()) + ".json");
    const std::filesystem::path tmp = final_path.string() + ".tmp";
    // The temporary stream is closed at the end of this statement, which flushes the file before
    // the rename. The rename within one folder is atomic, so a test polling for records does not
    // read half a JSON text.
    std::ofstream(tmp) << record.dump(2);
    std::filesystem::rename(tmp, final_path);
  }

  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (!healthy) {
      res.status = 503;
      res.set_content(R"({"status":"unhealthy"})", "application/json");
      return;
    }
    res.set_content(json({{"status", "healthy"}, {"version", version}}).dump(), "application/json");
  });
  // Blocks for as long as the server runs; a port that cannot be bound ends the process with exit
  // code 1.
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
