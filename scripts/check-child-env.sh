#!/usr/bin/env bash
# Fails when code of the backend or the desktop program builds a child process's environment by hand
# or starts a child past the child-process launcher (platform/subprocess.h). The launcher alone decides
# what a child inherits: this process's environment without the backend's secrets
# (platform/secret_env.h), standard input empty; a launch names a secret it needs (`pass_secrets`).
#
# Refused outside the launcher (platform/) and the start-up code that reads or completes the backend's
# own environment (server/app/, server/base/environment.cc, server/base/dotenv.cc):
#   - walks of `environ` (a child's variable list made from this process's own);
#   - setenv/putenv/unsetenv (a variable set for a child to inherit);
#   - envp arrays and the exec/spawn/fork calls that take or need them;
#   - secret lists dropped by hand (`drop_env = secret_env::present_names()`): the launcher drops them.
# And in the backend, a child started by the platform functions themselves (process::run_to_completion,
# run_by_lines, spawn_detached, run_or_leave_running) rather than by the context's launcher
# (`s.launcher`, services/host.h), which holds the environment its children start from and the PATH
# they are looked up on.
# Tests (*_test.cc, *_testing.h, tests/) are not checked.
# Usage: check-child-env.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

startup_code='^server/(app/|base/environment\.cc|base/dotenv\.cc)'
patterns=(
  '(^|[^.[:alnum:]_])environ([^[:alnum:]_]|$)'
  '(^|[^[:alnum:]_])(setenv|putenv|unsetenv|clearenv)[[:space:]]*\('
  '(^|[^[:alnum:]_])(execve|execle|execvpe|fexecve|posix_spawnp?|fork|vfork)[[:space:]]*\('
  '(^|[^[:alnum:]_])envp([^[:alnum:]_]|$)'
  'drop_env[^;]*present_names'
)

status=0
for p in "${patterns[@]}"; do
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    echo "child environment built by hand (use zom::process, platform/subprocess.h): $hit"
    status=1
  done < <(grep -rnE "$p" server shell/desktop --include='*.cc' --include='*.h' |
    grep -vE '^[^:]*(_test\.cc|_testing\.h):' | grep -vE '^(server|shell/desktop)/tests/' |
    grep -vE "$startup_code" | grep -vE '^[^:]*:[0-9]+:[[:space:]]*//' || true)
done

# The launcher's own home.
launcher_home='^server/services/host\.cc:'
while IFS= read -r hit; do
  [ -n "$hit" ] || continue
  echo "child started past the context's launcher (use s.launcher, services/host.h): $hit"
  status=1
done < <(grep -rnE '(^|[^[:alnum:]_])process::(run_to_completion|run_by_lines|spawn_detached|run_or_leave_running)[[:space:]]*\(' \
  server --include='*.cc' --include='*.h' | grep -vE '^[^:]*(_test\.cc|_testing\.h):' | grep -vE '^server/tests/' |
  grep -vE "$launcher_home" | grep -vE '^[^:]*:[0-9]+:[[:space:]]*//' || true)
if [ "$status" = 0 ]; then echo "child environments: every child is started by the launcher"; fi
exit "$status"
