// Test helper: runs a rendered command with the local /bin/bash, the way a target's shell reads it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/testing.h"

namespace zom::remote::local_bash {

struct BashRun {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs `script` in `cwd`. A shell function `sudo` stands in for sudo: it drops the options of the
// sudo forms (-S -p PROMPT, -n) and runs the rest unprivileged, in child shells too.
inline BashRun run_bash(const std::string& script, const std::filesystem::path& cwd) {
  testing_support::TempDir tmp;
  testing_support::write_file(
      tmp / "script.sh",
      "sudo() { while :; do case \"$1\" in -p) shift 2 ;; -S | -n) shift ;; *) break ;; esac; done; \"$@\"; }\n"
      "export -f sudo\n" +
          script + "\n");
  testing_support::Process p({"/bin/bash", (tmp / "script.sh").string()}, {}, cwd, tmp / "out.log");
  BashRun r;
  r.status = p.wait(std::chrono::seconds(10));
  r.output = p.output();
  return r;
}

// What `script` prints; it must succeed.
inline std::string bash_output(const std::string& script) {
  testing_support::TempDir cwd;
  BashRun r = run_bash(script, cwd.path());
  EXPECT_EQ(r.status, 0) << script << "\n" << r.output;
  return r.output;
}

}  // namespace zom::remote::local_bash
