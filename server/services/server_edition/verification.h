// Whether the server edition really runs on a target after an install job: the compose file, its
// services, every service running, the backend's /health on the target's loopback (with the health
// contract), then from this backend the public /health and, when asked, the web page. Read-only on the
// target. Also the one table of user messages for verification, preflight and update failures.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/server_edition/target.h"

namespace zom {
struct Environment;
}

namespace zom::server_edition {

using json = nlohmann::ordered_json;

// failure code -> user message (40 rows).
const std::map<std::string, std::string>& failure_messages();
// The message of a code, or the code itself when the table has none.
std::string failure_message(const std::string& code);

struct TranscriptRow {
  std::string check;
  bool ok = false;
  std::string detail;  // at most 2000 characters
  std::string ts;      // UTC, ISO 8601 with "Z"
};

struct VerificationOutcome {
  bool ok = false;
  bool local_ok = false;
  bool public_ok = false;
  std::optional<std::string> failure_code;
  std::vector<TranscriptRow> transcript;
  json resolved_facts = json::object();
  std::optional<std::string> public_hint;

  // Empty when ok or without a code; else the code's message, with " (<hint>)" when a hint is set.
  std::string user_error_message() const;
  json transcript_json() const;
};

// The settings of a run (REMOTE_INSTALL_*), each raised to its floor.
struct VerificationSettings {
  int compose_running_retries = 24;
  int compose_running_delay_sec = 3;
  int health_retries = 12;
  int health_delay_sec = 5;
  int health_connect_timeout = 5;
  int health_max_time = 25;
  double public_timeout = 15;
  bool health_strict = true;
  bool check_public_ui = false;
  bool public_ui_strict = false;
  int public_ui_min_bytes = 64;

  static VerificationSettings from(const Environment& env);
};

// What is verified: the install on `on`, the host the user entered (for the public checks), the port,
// and the job's private folder on the target (the health step's files go there).
struct VerifyTarget {
  const StepTarget& on;
  std::string install_dir;
  std::string public_host;
  int frontend_port = 8080;
  std::string work_dir;
};

// Never throws: every failure is an outcome.
VerificationOutcome run_install_verification(const VerifyTarget& target, const VerificationSettings& settings);

// The health contract on a /health body (strict mode): nothing, or the local code of the first fault
// (health_local_missing_version, health_local_db_not_ready, health_local_migrations_pending).
std::optional<std::string> health_contract_fault(const json& body);

}  // namespace zom::server_edition
