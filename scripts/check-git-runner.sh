#!/usr/bin/env bash
# Fails when backend or shell code starts the local git program anywhere but the one runner
# (server/services/git: git::run_git), which gives every run the safe options, the scrubbed
# environment, the time limit and the product's commit identity.
#
# Looks for "git" as a program: the first word of an argument list ({"git", ...}, argv = {"git"},
# push_back("git"), {"env", "git", ...}), a shell line given to "-c" that starts git, and git named in
# exec*/popen/system/posix_spawn calls. Remote commands built for a target host (a line building a
# remote::Command{...}: the SSH executor runs it there) are not local runs.
# Tests (*_test.cc, *_testing.h, server/tests/) are not checked. Usage: check-git-runner.sh [root]
set -euo pipefail
. "$(dirname "$0")/checks-common.sh"
check_root check-git-runner "${1:-}"

git_word='"(/usr/bin/|/usr/local/bin/|/bin/)?git"'
pattern="\\{[[:space:]]*${git_word}[[:space:]]*[,}]|(push_back|emplace_back)\\([[:space:]]*${git_word}[[:space:]]*\\)"
pattern+="|(popen|system|exec[lv]p?e?|posix_spawnp?)[[:space:]]*\\([^)]*\"(/usr/bin/)?git[ \"]"
pattern+="|\\{[[:space:]]*\"(/usr/bin/)?env\"[[:space:]]*,[[:space:]]*${git_word}"
pattern+="|\"-c\"[[:space:]]*,[[:space:]]*\"(cd [^\"]*(&&|;)[[:space:]]*)?git[[:space:]]"
mapfile -t hits < <(check_scan "$pattern" "${check_dirs[@]}" | grep -vE '^server/services/git/' |
  grep -vE 'Command[[:space:]]*[A-Za-z_]*[[:space:]]*\{')
check_verdict "git started outside the one runner (use services/git/git.h: git::run_git):" \
  "git runner check: every local git run of the backend goes through services/git" "${hits[@]}"
