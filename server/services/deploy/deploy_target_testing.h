// Test support for deploy engines against the target host (tests/target_host): the target with its
// host key trusted, a copy of a fixture project, the deploy routes, and a runner that runs an engine
// on the core job runner from a thread in the target's network and reads the record back through
// GET /api/deploy/progress/{id}. Only tests include it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "http/app.h"
#include "http/request_testing.h"
#include "services/deploy/deploy_routes_testing.h"
#include "services/deploy/framework_engine.h"
#include "services/feature_module.h"
#include "services/jobs/deploy_progress.h"
#include "services/remote/target_connection_testing.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::deploy {
FeatureModule module();

namespace deploy_testing {

// A job record as GET /progress answers it, and what the engine returned or threw.
struct Deployed {
  nlohmann::ordered_json record;
  std::optional<DeployResult> result;
  std::string thrown;

  std::string status() const { return record.value("status", ""); }
  std::string error() const { return record.value("error", ""); }
  // The log without the "[HH:MM:SS] " of each line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : record["log"]) out.push_back(l.get<std::string>().substr(11));
    return out;
  }
  bool logged(const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The index of the first line at or after `from` that starts with `prefix`; -1 when none.
  int line_index(const std::string& prefix, int from = 0) const {
    auto all = lines();
    for (int i = from; i < static_cast<int>(all.size()); ++i) {
      if (str::starts_with(all[i], prefix)) return i;
    }
    return -1;
  }
  std::string line_starting(const std::string& prefix) const {
    int i = line_index(prefix);
    return i < 0 ? "" : lines()[i];
  }
  std::string dump() const { return record.dump(2); }
};

class DeployTargetTest : public ::testing::Test {
 protected:
  using Engine = std::function<DeployResult(const remote::SSHCredentials&, jobs::Job&)>;

  // Starts the target and copies the fixture to project_; skips the test when either is missing
  // (check IsSkipped() after it).
  void start_target(const std::filesystem::path& fixture) {
    std::string why = testing_support::TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!std::filesystem::is_directory(fixture)) GTEST_SKIP() << "no fixture at " << fixture;
    target_ = std::make_unique<testing_support::TargetHost>();
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    project_ = tmp_ / "project";
    std::filesystem::copy(fixture, project_, std::filesystem::copy_options::recursive);
    deploy_testing::mount_deploy_routes(app_, services_);
  }

  remote::SSHCredentials creds() const { return remote::testing::target_credentials(*target_, target_->sudo_user()); }

  // Engine parameters whose own sessions take the context's SSH settings (the target's key trusted).
  template <class Params>
  Params on_target(Params params) const {
    params.ssh = services_.remote;
    return params;
  }

  // Runs the engine on the job runner the way the job flow does (the result marks the record
  // "completed" or "error"), and reads the record back.
  Deployed run_engine(const Engine& engine, std::optional<remote::SSHCredentials> credentials = std::nullopt) {
    using namespace std::chrono_literals;
    jobs::Table& table = services_.jobs.table(jobs::kDeployProgress);
    std::string id = table.create({{"status", "starting"}, {"progress", 0}, {"log", nlohmann::ordered_json::array()}});
    Deployed out;
    std::promise<void> done;
    remote::SSHCredentials c = credentials.value_or(creds());
    services_.jobs.run(
        table, id,
        [&](jobs::Job& job) {
          testing_support::NetworkScope scope(*target_);
          try {
            DeployResult r = engine(c, job);
            if (r.status == "error") job.merge({{"status", "error"}, {"error", r.error.value_or("")}});
            if (r.status == "ok") job.merge({{"status", "completed"}});
            out.result = r;
          } catch (const std::exception& e) {
            out.thrown = e.what();
            throw;
          }
        },
        [&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(10min), std::future_status::ready);
    http::Response res = app_.call(http::test_call("GET", "/api/deploy/progress/" + id));
    EXPECT_EQ(res.status, 200) << res.body;
    out.record = nlohmann::ordered_json::parse(res.body);
    return out;
  }

  // A root shell inside the target; the output of a command that must succeed.
  std::string sh(const std::string& script) {
    std::string out;
    int rc = target_->exec(script, &out);
    EXPECT_EQ(rc, 0) << script << "\n" << out;
    return out;
  }
  int sh_status(const std::string& script, std::string* out = nullptr) { return target_->exec(script, out); }
  std::string read_target(const std::string& path) { return testing_support::read_file(target_->path(path)); }

  testing_support::TempDir tmp_;
  std::unique_ptr<testing_support::TargetHost> target_;
  std::filesystem::path project_;
  // No TESSARYN_MODE; the settings folder is the test's own.
  static Environment settings(const std::filesystem::path& dir) {
    Environment env;
    env.settings_dir = dir.string();
    return env;
  }
  // Its SSH sessions trust the target's key, which start_target writes to <tmp>/known_hosts.
  Services services_{nlohmann::ordered_json::object(), Host{.ssh = {.known_hosts = tmp_ / "known_hosts"}},
                     settings(tmp_.path())};
  http::App app_;
};

}  // namespace deploy_testing
}  // namespace zom::deploy
