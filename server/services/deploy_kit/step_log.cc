/*
 * Turns the messages of a deploy run into masked, counted lines and copies the whole state into
 * the job record after each one. Lines enter only through step(); run_required() runs a command
 * over SSH and, on failure, sends the masked error through that same method. Lines already stored
 * are not masked again, so a secret has to be added before the first text that contains it is
 * logged.
 */
#include "services/deploy_kit/step_log.h"

#include <algorithm>
#include <ctime>

#include "base/local_time.h"
#include "base/strings.h"
#include "services/remote/secret_hygiene.h"

namespace zom::deploy_kit {

namespace {

std::string local_clock() { return local_time::format(local_time::now_local(), "%H:%M:%S"); }

}  // namespace

StepLog::StepLog(jobs::Job* job, StepLogOptions options) : job_(job), options_(std::move(options)) {
  // step() divides by the scale, so zero or a negative value is replaced here.
  if (options_.scale <= 0) options_.scale = 32;
}

void StepLog::add_secret(const std::string& secret) {
  std::string value = str::trim(secret);
  if (value.empty()) return;
  auto& list = options_.secrets;
  if (std::find(list.begin(), list.end(), value) != list.end()) return;
  list.push_back(value);
  // With abc-secret masked first, the rest of abc-secret-and-more would stay readable, so longer
  // values go to the front.
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string StepLog::redact(const std::string& text) const {
  return remote::redact_deploy_output(text, options_.secrets);
}

nlohmann::ordered_json StepLog::lines_json() const {
  auto out = nlohmann::ordered_json::array();
  for (const auto& line : lines_) out.push_back(line);
  return out;
}

void StepLog::step(const std::string& message, std::optional<int> progress) {
  std::string clean = remote::redact_deploy_log_line(message, options_.secrets);
  lines_.push_back("[" + local_clock() + "] " + clean);
  ++count_;
  if (job_ == nullptr) return;
  // Whole-number division: 5 steps on a scale of 32 give 500 / 32 = 15. The clamp also bounds a
  // progress passed in by the caller.
  int value = progress ? *progress : count_ * 100 / options_.scale;
  value = std::clamp(value, 0, 99);
  // One write with a fresh copy of the whole log: readers never see a list being changed, nor a
  // log ahead of its progress.
  job_->merge({{"status", "in_progress"},
               {"progress", value},
               {"log", lines_json()},
               {"current", clean},
               {"completed", count_},
               // A run with more steps than its scale counts them all: the total is never below the count.
               {"total", std::max(options_.scale, count_)}});
}

std::string command_error_text(const remote::CommandResult& result, const std::string& fallback) {
  std::string err = str::trim(result.err);
  if (!err.empty()) return err;
  std::string out = str::trim(result.out);
  if (!out.empty()) return out;
  return fallback;
}

std::optional<std::string> run_required(remote::Session& ssh, StepLog& log, const std::string& label,
                                        const std::string& command, bool sudo) {
  remote::CommandResult result = ssh.run(command, remote::ExecOptions{.sudo = sudo});
  if (result.exit_code == 0) return std::nullopt;
  // Masked here as well as in step(), because the caller receives this text directly.
  std::string error =
      log.redact(command_error_text(result, label + " failed (exit " + std::to_string(result.exit_code) + ")."));
  log.step(label + " failed: " + error);
  return error;
}

}  // namespace zom::deploy_kit
