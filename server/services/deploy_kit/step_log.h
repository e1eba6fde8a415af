// The step log of a deploy engine: every line redacted, time-stamped, counted and written into the
// job record on a fixed progress scale.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "services/jobs/registry.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy_kit {

struct StepLogOptions {
  int scale = 32;  // the progress scale: progress = steps / scale * 100, never above 99 before the end
  std::vector<std::string> secrets;  // known secrets, longest first (remote::collect_deploy_secrets)
};

class StepLog {
 public:
  // `job` may be null: the log is then kept only here.
  StepLog(jobs::Job* job, StepLogOptions options);

  // Redacts the message, appends "[HH:MM:SS] <message>" (local clock), counts the step and, with a
  // job, writes progress (given, else steps/scale*100; capped at 99), the whole log, current,
  // completed, total and status "in_progress".
  void step(const std::string& message, std::optional<int> progress = std::nullopt);

  // The known secrets and generic rules applied to any text (errors, command output).
  std::string redact(const std::string& text) const;

  const std::vector<std::string>& lines() const { return lines_; }
  nlohmann::ordered_json lines_json() const;
  int count() const { return count_; }
  int scale() const { return options_.scale; }
  jobs::Job* job() const { return job_; }
  const std::vector<std::string>& secrets() const { return options_.secrets; }
  // Adds a secret learnt during the run (the settled auth secret): trimmed, ignored when empty or
  // known; the list stays longest first. Later lines and texts mask it.
  void add_secret(const std::string& secret);

 private:
  jobs::Job* job_;
  StepLogOptions options_;
  std::vector<std::string> lines_;
  int count_ = 0;
};

// The error text of a failed command: its standard error, else its output, else `fallback`, trimmed.
std::string command_error_text(const remote::CommandResult& result, const std::string& fallback);

// A required command: runs it (sudo unless told otherwise) and on a non-zero exit logs
// "{label} failed: {error}" and answers the error (the command's error text, else its output, else
// "{label} failed (exit {code})."), redacted. Nothing on success.
std::optional<std::string> run_required(remote::Session& ssh, StepLog& log, const std::string& label,
                                        const std::string& command, bool sudo = true);

}  // namespace zom::deploy_kit
