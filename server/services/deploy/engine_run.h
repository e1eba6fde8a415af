// One run of the framework deploy engine: what its steps share (the session, the step log, the
// options, the layout, the job's remote folder and what earlier steps found).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_folder.h"
#include "services/deploy/framework_engine.h"
#include "services/deploy_kit/app_files.h"
#include "services/deploy_kit/layout.h"
#include "services/deploy_kit/step_log.h"
#include "services/deploy_kit/steps.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

struct EngineRun {
  remote::Session& ssh;
  deploy_kit::StepLog& log;
  const deploy_kit::DeployOptions& options;
  const deploy_kit::RemoteLayout& layout;
  const EngineParams& params;
  std::string route_prefix;
  deploy_kit::LocalConfig local;
  bool remote_build = false;
  std::string project;  // the project folder as given (remote-build mode: a folder of the server)

  deploy_kit::RemoteJobFolder* job = nullptr;  // made once the refusals are behind
  std::optional<std::string> backend_upload;   // remote path of the uploaded backend archive
  std::optional<std::string> frontend_upload;  // remote path of the uploaded frontend archive
  bool backend_copied = false;                 // remote-build mode copied the backend
  std::string ts;                              // local %Y%m%d_%H%M%S, taken once after the uploads
  std::optional<std::string> full_backup;      // with auto_rollback
  bool backup_has_web = false;                 // the full backup holds the web root (the deploy ships one)
  bool migrations_ran = false;
  std::optional<std::string> sqlite_backup;  // the migration step's copy of the database
};

// A shell word for a value: single-quoted.
std::string q(const std::string& value);
// A wildcard pattern: every piece quoted, only "*" bare ("*.db" -> *'.db').
std::string quote_pattern(const std::string& pattern);

// The last `n` lines of a text that are not blank, trimmed.
std::vector<std::string> last_lines(const std::string& text, std::size_t n);

// A shell function for scripts run as root: `claim STEM EXT` claims a free name for a new root-only
// file (0600) and prints it: STEM EXT, else STEM-1 EXT, STEM-2 EXT, ... (a taken name is never
// overwritten). The definition as a command, and as text ending with "; ".
const remote::Command& claim_definition();
const std::string& claim_function();
// claim STEM EXT (EXT written as it is: ".tgz", or '' when empty)
remote::Command claim_call(const remote::Word& stem, const std::string& ext);

// The backend's local time as %Y%m%d_%H%M%S, and UTC as %Y%m%dT%H%M%SZ.
std::string local_stamp();
std::string utc_stamp();

// A new local temporary folder of a deploy in the backend's temporary folder.
using LocalTempDir = app_paths::TempFolder;

}  // namespace zom::deploy
