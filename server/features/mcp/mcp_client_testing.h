// The official MCP client (tests/mcp/sdk_calls.mjs) run from a test, over HTTP or through the stdio
// proxy script; its answer is the client's RESULT line as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/paths.h"
#include "base/version.h"
#include "support/testing.h"

namespace zom::mcp::testing {

// Lets a test drive the Node client as a child process and read back what it printed. The starters
// write the calls to a numbered JSON file, build the argument list around it and hand back the
// process in an SdkRun; finish() waits for it and parses its output, so a test can act on the
// system between the two. run_sdk_http does both in one step. A test checks sdk_available() first,
// because start_sdk dereferences node_program() without a check.
inline std::filesystem::path client_dir() {
  const char* source_env = std::getenv("TESSARYN_SOURCE_DIR");
  std::filesystem::path source = source_env && *source_env ? std::filesystem::path(source_env)
                                                           : version::repository_root(Paths::resolve().backend_root);
  return source / "tests" / "mcp";
}

// A node under the source tree's .deps wins over what find_program returns, so a checkout that
// carries its own runtime uses that one.
inline std::optional<std::filesystem::path> node_program() {
  const char* source_env = std::getenv("TESSARYN_SOURCE_DIR");
  std::filesystem::path source = source_env && *source_env ? std::filesystem::path(source_env)
                                                           : version::repository_root(Paths::resolve().backend_root);
  if (std::filesystem::exists(source / ".deps" / "node" / "bin" / "node"))
    return source / ".deps" / "node" / "bin" / "node";
  return testing_support::find_program("node");
}

inline bool sdk_available() {
  return node_program() && std::filesystem::exists(client_dir() / "node_modules" / "@modelcontextprotocol" / "sdk");
}

struct SdkRun {
  std::unique_ptr<testing_support::Process> process;
};

// node sdk_calls.mjs <before...> <calls file> <after...>
inline SdkRun start_sdk(const std::vector<std::string>& before, const std::filesystem::path& dir,
                        const nlohmann::ordered_json& calls, const std::vector<std::string>& after = {}) {
  // One counter for the whole test process, so several runs in the same directory keep separate
  // files: the first gets calls-1.json and client-1.log, the second calls-2.json and client-2.log.
  static int n = 0;
  std::filesystem::path file = dir / ("calls-" + std::to_string(++n) + ".json");
  testing_support::write_file(file, calls.dump());
  std::vector<std::string> argv = {node_program()->string(), (client_dir() / "sdk_calls.mjs").string()};
  argv.insert(argv.end(), before.begin(), before.end());
  argv.push_back(file.string());
  argv.insert(argv.end(), after.begin(), after.end());
  return {std::make_unique<testing_support::Process>(argv, std::map<std::string, std::optional<std::string>>{}, dir,
                                                     dir / ("client-" + std::to_string(n) + ".log"))};
}

// The RESULT line of a finished run (an object with "connectError" when none came).
inline nlohmann::ordered_json finish(SdkRun& run, std::chrono::milliseconds limit = std::chrono::minutes(10)) {
  int code = run.process->wait(limit);
  std::string out = run.process->output();
  auto mark = out.find("RESULT ");
  if (code != 0 || mark == std::string::npos)
    return {{"connectError", "client exit " + std::to_string(code) + ": " + out}};
  // "RESULT " is 7 characters, so the JSON begins at mark + 7 and ends before the newline. With no
  // newline the length wraps to a huge number and substr stops at the end of the text.
  return nlohmann::ordered_json::parse(out.substr(mark + 7, out.find('\n', mark) - mark - 7));
}

inline SdkRun start_sdk_stdio(const std::filesystem::path& proxy, const std::filesystem::path& dir,
                              const nlohmann::ordered_json& calls) {
  return start_sdk({"stdio", "/usr/bin/python3", proxy.string()}, dir, calls);
}

// The calls over HTTP at `url`, with `token` as bearer when given.
inline nlohmann::ordered_json run_sdk_http(const std::string& url, const std::filesystem::path& dir,
                                           const nlohmann::ordered_json& calls, const std::string& token = "") {
  std::vector<std::string> after;
  if (!token.empty()) after.push_back(token);
  SdkRun run = start_sdk({"http", url}, dir, calls, after);
  return finish(run);
}

}  // namespace zom::mcp::testing
