/*
 * Asks GitHub for the newest commit of each mapped branch and starts a deploy when it differs from
 * the recorded one. The loop's thread sleeps one tick and then runs a pass, which reads the
 * mapping file, polls the due mappings on that copy and merges only the result fields back by id.
 * The first commit seen for a mapping is just recorded. A mapping's failure becomes its last_error
 * and does not end the pass. mu_ guards the stop flag and the thread handle, but last_poll_ is
 * used without it, so passes must not overlap.
 */
#include "features/deploy_triggers/github_poll.h"

#include <algorithm>
#include <cstdlib>

#include "auth/instance_mode.h"
#include "base/encoding.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "features/deploy_triggers/push_triggers.h"
#include "http/http_error.h"
#include "services/jobs/registry.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"

namespace zom::deploy {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.deploy.github_poll">(); }

}  // namespace

std::string github_api_url(const std::string& setting) {
  // Trailing slashes go because the caller appends "/repos/...". A setting made only of slashes
  // ends up empty and takes the default.
  std::string url = str::trim(setting);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? kDefaultGithubApiUrl : url;
}

HeadSha fetch_github_head_sha(const std::string& base, const std::string& owner, const std::string& repo,
                              const std::string& branch, const std::string& token) {
  // The token travels only where it cannot be read on the way.
  if (!outbound::may_carry_secret(base)) return {std::nullopt, "GitHub API address must use https"};
  // Owner and repo enter the URL unescaped, so they must be checked before it is built.
  if (!split_owner_repo(owner + "/" + repo)) return {std::nullopt, "Invalid repo"};
  outbound::HttpRequest req;
  // The branch is encoded as one path segment: feature/x becomes feature%2Fx. An empty branch
  // means main.
  req.url =
      base + "/repos/" + owner + "/" + repo + "/commits/" + auth::percent_encode(branch.empty() ? "main" : branch);
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Accept", "application/vnd.github+json"},
                 {"X-GitHub-Api-Version", "2022-11-28"}};
  req.timeout = std::chrono::seconds(30);
  outbound::HttpResult res = outbound::send(req);
  if (!res.ok()) {
    std::string why = std::string(outbound::failure_name(res.failure)) + ": " + res.error;
    return {std::nullopt, redact::mask_sensitive_str(why)};
  }
  // GitHub also answers 404 for a private repository the token cannot see, hence the hint about
  // the token.
  if (res.status == 404)
    return {std::nullopt, "Repository or branch not found (check name, branch, and token repo scope)"};
  if (res.status != 200) return {std::nullopt, "GitHub API HTTP " + std::to_string(res.status)};
  json body = json_reader::parse_or_discarded<json>(res.body);
  if (!body.is_object() || !body.contains("sha") || !body["sha"].is_string())
    return {std::nullopt, "No SHA in GitHub response"};
  return {body["sha"].get<std::string>().substr(0, 40), std::nullopt};
}

int poll_interval_of(const json& mapping) {
  int seconds = 120;
  auto it = mapping.find("poll_interval_seconds");
  // Fractions are cut, so 90.7 gives 90 and 0.5 gives 0, which then takes the default. A value
  // that is not a number, even "90" as text, keeps 120, and a negative one is raised to 60.
  if (it != mapping.end() && it->is_number()) seconds = static_cast<int>(it->get<double>());
  if (seconds == 0) seconds = 120;
  return std::clamp(seconds, 60, 3600);
}

// The early returns leave last_sha alone, so a mapping that could not be polled loses no commit.
// last_poll_at moves only once a lookup was tried.
void process_one_github_poll(Services& s, json& m) {
  if (m.contains("enabled") && m["enabled"].is_boolean() && !m["enabled"].get<bool>()) return;
  std::string token = open_mapping_secret(s.keyring, m.value("github_token", json()));
  if (token.empty()) {
    m["last_error"] = "Missing github_token";
    return;
  }
  std::string normalized = normalize_repo(ja::trimmed_text(m, "repo").value_or(""));
  auto parts = split_owner_repo(normalized);
  if (!parts) {
    m["last_error"] = "Invalid repo";
    return;
  }
  std::string branch = ja::trimmed_text(m, "branch").value_or("");
  if (branch.empty()) branch = "main";

  HeadSha head =
      fetch_github_head_sha(github_api_url(s.env.github_api_url), parts->first, parts->second, branch, token);
  m["last_poll_at"] = jobs::utc_now_iso();
  if (head.error) {
    m["last_error"] = *head.error;
    return;
  }
  // Cleared before the commits are compared, so an old error disappears after a good lookup even
  // when there is nothing new to deploy.
  m["last_error"] = nullptr;
  const std::string& sha = *head.sha;
  // With no earlier commit to compare, this one becomes the starting point and is not deployed.
  if (!m.contains("last_sha") || !m["last_sha"].is_string() || m["last_sha"].get<std::string>().empty()) {
    m["last_sha"] = sha;
    return;
  }
  if (m["last_sha"].get<std::string>() == sha) return;

  MappingSpawn started;
  // A thrown validation error is turned into started.error, so it takes the same path as a start
  // that was refused.
  try {
    started = spawn_deploy_from_mapping(
        s, m, "github_poll", {"GitHub poll: " + normalized + " @ " + branch + " (commit " + sha.substr(0, 7) + ")"});
  } catch (const std::exception& e) {
    started.error = redact::mask_sensitive_str(validation_text(e));
  }
  // A result without a job_id must carry an error, because it is dereferenced here.
  if (!started.job_id) {
    m["last_error"] = *started.error;
    logger()->warn("github poll deploy failed: {}", redact::mask_sensitive_str(*started.error));
    return;
  }
  // Recorded once the job has started; how the job ends does not change it.
  m["last_sha"] = sha;
  m["last_error"] = nullptr;
  m["last_deploy_job_id"] = *started.job_id;
}

GithubPollLoop::GithubPollLoop(Services& s, Options options) : s_(s), options_(std::move(options)) {}

GithubPollLoop::~GithubPollLoop() { stop(); }

void GithubPollLoop::start() {
  std::lock_guard lock(mu_);
  // A second start while the thread exists does nothing. After stop() the handle is empty, so the
  // loop can be started again.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // The predicate sees a stop requested before the wait began. The lock is released before
        // the pass, so stop() can set the flag while one runs.
        if (cv_.wait_for(lock, options_.tick, [this] { return stopping_; })) return;
      }
      try {
        // An exception leaving the thread would end the process, so it is logged and the next tick
        // tries again.
        run_pass();
      } catch (const std::exception& e) {
        logger()->error("GitHub poll pass failed: {}", redact::mask_sensitive_str(e.what()));
      }
    }
  });
}

void GithubPollLoop::stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The handle is moved out under the lock and joined outside it: the loop needs mu_ to read
    // stopping_, so joining with it held would deadlock.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

int GithubPollLoop::run_pass() {
  if (s_.instance_mode.self_host()) return 0;
  MappingFile file = poll_mappings(s_);
  json mappings = file.read();
  std::map<std::string, json> results;
  int polled = 0;
  for (auto& m : mappings) {
    if (!m.is_object()) continue;
    if (m.contains("enabled") && m["enabled"].is_boolean() && !m["enabled"].get<bool>()) continue;
    std::string id = ja::trimmed_text(m, "id").value_or("");
    auto now = s_.clock.monotonic();
    if (!id.empty()) {
      auto last = last_poll_.find(id);
      if (last != last_poll_.end() && now - last->second < std::chrono::seconds(poll_interval_of(m))) continue;
      // Stamped before the poll, so a failing mapping also waits its full interval.
      last_poll_[id] = now;
    }
    ++polled;
    try {
      process_one_github_poll(s_, m);
    } catch (const std::exception& e) {
      m["last_error"] = redact::mask_sensitive_str(validation_text(e));
      logger()->warn("github poll of {} failed: {}", id, redact::mask_sensitive_str(e.what()));
    }
    if (!id.empty()) {
      json r = json::object();
      for (const char* key : {"last_sha", "last_poll_at", "last_error", "last_deploy_job_id"}) {
        if (m.contains(key)) r[key] = m[key];
      }
      results[id] = std::move(r);
    }
  }
  if (!results.empty()) {
    // Polling takes time, so results go onto the list as it is now. Edits to other fields survive,
    // and a mapping deleted meanwhile is not brought back.
    file.update([&](json& list) {
      for (auto& m : list) {
        if (!m.is_object()) continue;
        auto it = results.find(ja::trimmed_text(m, "id").value_or(""));
        if (it == results.end()) continue;
        for (auto& [key, value] : it->second.items()) m[key] = value;
      }
    });
  }
  return polled;
}

}  // namespace zom::deploy
