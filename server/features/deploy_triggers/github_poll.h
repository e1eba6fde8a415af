// GitHub commit polling: the newest commit of a mapping's branch from the GitHub REST API, one poll of
// one mapping, and the loop that polls the due mappings and writes their results back.
//
//   GithubPollLoop loop(s);            // tick 30 s, monotonic clock; both injectable
//   loop.start(); ... loop.stop();     // stop wakes the sleeping loop at once and joins it
//   loop.run_pass();                   // one tick's work, for tests
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "services/services.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

inline constexpr const char* kDefaultGithubApiUrl = "https://api.github.com";

// The GitHub API address from its setting (TESSARYN_GITHUB_API_URL, s.env.github_api_url): trimmed and
// without trailing "/"; kDefaultGithubApiUrl when empty.
std::string github_api_url(const std::string& setting);

struct HeadSha {
  std::optional<std::string> sha;  // the first 40 characters of the commit id
  std::optional<std::string> error;
};

// GET {base}/repos/{owner}/{repo}/commits/{branch percent-encoded} with the token as a Bearer token
// (30 s). The token goes only to an https address, or http on a loopback host; any other address
// sends nothing ("GitHub API address must use https"). Owner and name must be plain names
// ([A-Za-z0-9._-], not "." or ".."). Errors: the 404 text, "GitHub API HTTP {status}", "No SHA in
// GitHub response", or the failure's text masked.
HeadSha fetch_github_head_sha(const std::string& base, const std::string& owner, const std::string& repo,
                              const std::string& branch, const std::string& token);

// One poll of one mapping, in place: last_poll_at, last_error, last_sha and last_deploy_job_id. A
// new commit starts the mapping's deploy ("github_poll"); a start that fails keeps last_sha, so the
// commit is tried again. A mapping whose values fail the deploy request's validation gets the masked
// message as last_error.
void process_one_github_poll(Services& s, json& mapping);

// Seconds between two polls of a mapping: poll_interval_seconds (120 when absent or 0) within 60-3600.
int poll_interval_of(const json& mapping);

class GithubPollLoop {
 public:
  // A mapping's interval is counted on the context's monotonic clock (s.clock).
  struct Options {
    std::chrono::milliseconds tick{30000};
  };
  GithubPollLoop(Services& s, Options options);
  explicit GithubPollLoop(Services& s) : GithubPollLoop(s, Options{}) {}
  ~GithubPollLoop();
  GithubPollLoop(const GithubPollLoop&) = delete;
  GithubPollLoop& operator=(const GithubPollLoop&) = delete;

  // Starts the loop's thread (sleep one tick, then a pass, forever).
  void start();
  // Wakes the loop and waits for its thread; a pass under way ends first.
  void stop();

  // One tick's work: nothing in self-host mode; else the due enabled mappings polled and their results
  // written back, by id, onto the mappings in the file at that moment. Answers how many were polled.
  int run_pass();

 private:
  Services& s_;
  Options options_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_poll_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zom::deploy
