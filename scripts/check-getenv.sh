#!/usr/bin/env bash
# Lists every read of an environment variable in the backend (getenv, secure_getenv, std::getenv,
# env_trimmed, the platform's home_dir() (HOME), a walk of `environ`, lockwyn's free seal and open functions) outside its start-up code and fails when there is one. The backend reads its
# environment once at start-up into typed settings (server/base/environment.h, held by Services as
# s.env); everything else takes its values from there.
#
# Start-up code: the settings reader (server/base/environment.cc) and the program's start-up
# (server/app/). The platform library (platform/, shared with the desktop program) is outside server/.
# Tests (*_test.cc, *_testing.h, tests/) are not checked.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

startup_code='^server/(base/environment\.cc|app/)'

# Reads not converted yet: "<file pattern> <number of lines with a read>". They are listed on every
# run; a file holding more than noted here fails the check like any other. Remove an entry once its
# file takes its values from the settings.
pending=$(
  cat <<'EOF'
server/base/paths.cc 10
server/services/remote/ssh_settings.cc 1
EOF
)

# A call of a reader, or `environ` itself (a declaration or a walk over it); "os.environ" in the text of
# a script the backend runs elsewhere is not a read of the backend's environment. lockwyn's free seal
# and open functions (and its process-wide init) read TESSARYN_SECRETS_KEY on every call: the backend
# seals and opens through the keyring its context holds (s.keyring, read once when the context is made).
pattern='(\bgetenv|\bsecure_getenv|\benv_trimmed|\bhome_dir)[[:space:]]*\(|(^|[^.[:alnum:]_])(__)?environ\b'
pattern+='|lockwyn::(init|encrypt_secret|decrypt_secret|encrypt_env_vars|decrypt_env_vars|encrypt_project_deploy_secrets|encrypt_projects_deploy_secrets|decrypt_project_env_vars)[[:space:]]*\('
mapfile -t hits < <(grep -rnE "$pattern" server --include='*.cc' --include='*.h' |
  grep -vE '^[^:]*(_test\.cc|_testing\.h):' | grep -vE '^server/tests/' | grep -vE "$startup_code" |
  grep -vE '^[^:]*:[0-9]+:[[:space:]]*//' || true)

declare -A allowed=()
while read -r pattern count; do
  [ -n "${pattern:-}" ] && allowed["$pattern"]=$count
done <<<"$pending"

# The number of reads the pending list allows in a file ("" when none).
allowance() {
  local pattern
  for pattern in "${!allowed[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    if [[ $1 == $pattern ]]; then
      echo "${allowed[$pattern]}"
      return
    fi
  done
}

declare -A found=()
for h in "${hits[@]}"; do
  file=${h%%:*}
  found["$file"]=$((${found["$file"]:-0} + 1))
done

status=0
left=()
for h in "${hits[@]}"; do
  file=${h%%:*}
  allow=$(allowance "$file")
  if [ -n "$allow" ] && [ "${found[$file]}" -le "$allow" ]; then
    left+=("$h")
  else
    echo "check-getenv: environment read outside start-up code: $h"
    status=1
  fi
done

if [ ${#left[@]} -gt 0 ]; then
  echo "check-getenv: ${#left[@]} read(s) not converted yet (listed in scripts/check-getenv.sh):"
  printf '  %s\n' "${left[@]}"
fi
if [ $status -ne 0 ]; then
  echo "check-getenv: read the value once at start-up (server/base/environment.h) and take it from Services (s.env)"
  exit 1
fi
if [ ${#left[@]} -gt 0 ]; then
  echo "check-getenv: no environment read outside start-up code besides the ones not converted yet"
else
  echo "check-getenv: no environment read outside start-up code"
fi
