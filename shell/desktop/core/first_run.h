// First start of the installed application: installs the bundled VEK node for the user, once, by
// running the bundle's setup script on a thread of its own. Nothing of this runs from a checkout.
//
//   node source   <resources>/vendor/vek            (marker: package.json)
//   setup script  <resources>/first-run/first_run_vek_setup.sh
//   install       ${XDG_DATA_HOME:-~/.local/share}/Olvanor/VEK/app   (marker: package.json)
//   log           <application data folder>/logs/vek-first-run.log, entries "[<unix seconds>] <text>\n"
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/report.h"

namespace tessaryn::shell {

std::filesystem::path vek_install_dir();
std::filesystem::path vek_log_file();

struct VekOutcome {
  std::optional<std::string> failure;  // none: installed now, or nothing to do
  bool script_ran = false;             // the setup script ran (its outcome is logged already)
};

// The check and the install for the shell program `program` (its folder is the bundle's resources
// folder). Waits for the setup script however long it runs.
VekOutcome try_ensure_vek_environment(const std::filesystem::path& program);

// The first-run thread's body: runs the above and reports a failure on `report` and in the log.
void ensure_vek_environment(const std::filesystem::path& program, const Reporter& report);

// Appends one entry to the log file; every error is ignored.
void log_vek_provisioning(const std::string& message);

// "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)" when a core was written.
std::string describe_exit(std::optional<int> exit_status, std::optional<int> term_signal, bool core_dumped);

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(const std::string& bytes);

}  // namespace tessaryn::shell
