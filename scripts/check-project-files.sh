#!/usr/bin/env bash
# Fails when backend code writes a file whole through a temporary of a fixed name beside it
# (file + ".tmp", ".tmp-write", ...): two writers of one file at the same time then share the
# temporary, and one loses its write or renames the other's half-written text into place. Files of
# the user (project folders, launchers, scaffolds, agent configuration) are written by the one writer
# (services/user_files/user_files.h: user_files::write_user_file, update_user_text, ...), the backend's
# own state files by platform/state_file.h; both give each temporary a name of its own.
#
# Looks for a string literal ending in ".tmp" or ".tmp-<word>" in server/. Tests (*_test.cc,
# *_testing.h, server/tests/) and the build tools (server/tools/) are not checked.
# Usage: check-project-files.sh [root]
set -euo pipefail
. "$(dirname "$0")/checks-common.sh"
check_root check-project-files "${1:-}"

mapfile -t hits < <(check_scan '"[^"]*\.tmp(-[A-Za-z]+)?"' server | grep -vE '^server/tools/')
check_verdict "a file written through a temporary of a fixed name (use services/user_files/user_files.h, or platform/state_file.h for the backend's own files):" \
  "project files check: every whole-file write of the backend goes through a temporary of its own" "${hits[@]}"
