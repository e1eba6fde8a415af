#!/usr/bin/env bash
# Fails on testing_support::ScopedEnv outside the tests of the code that reads the environment itself.
# A test hands the code under test the folders it owns (a Host with Paths::under(<temp folder>), a
# Paths, a path argument) and the settings it wants (an Environment it fills in), never by changing
# the process environment: that is shared by every test and context of the process, and a change
# seen by code that should have been handed its value hides the place that reads it.
#
# The files below may use it, each with its reason: the tests of the configuration layer (the code
# that reads variables: base/environment, base/paths, platform/app_paths and the like), the helpers
# that start child programs with an environment of their own, and the tests not converted yet. A
# listed file that no longer uses it fails the check too, so the list never outlives what it names.
# Usage: check-scoped-env.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

listed=$(
  cat <<'EOF_LIST'
server/base/environment_test.cc tests read_environment, the one reader of the settings variables
server/features/chunks_api/routes_test.cc the folder opener, a child program, is looked up on PATH when it is started (PATH)
server/features/deploy/project_tools_test.cc child programs and the platform read it (PATH)
server/features/deploy_checks/server_ops_test.cc secrets in the process environment that a local command is never handed (TESSARYN_SECRETS_KEY), beside a variable that it is (OPS_TEST_VISIBLE)
server/features/deploy_triggers/github_poll_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/features/deploy_triggers/push_triggers_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/features/deploy_versions/rollback_routes_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/features/mcp/content_tools_test.cc child programs and the platform read it (TMPDIR)
server/features/mcp/mcp_deploy_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/features/mcp/server_tools_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/features/mcp/sqlite_tools_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/features/pdf_tools_api/convert_test.cc TMPDIR, which the platform reads for temporary files
server/features/plugins_api/routes_test.cc secrets in the process environment that a plugin run is never handed (ANTHROPIC_API_KEY, TESSARYN_SECRETS_KEY); child programs and the platform read it (PATH, TMPDIR)
server/services/agent_tools/deploy_tool_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/agent_tools/gate_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/deploy/credentials_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/deploy/door_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/deploy/history_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/deploy/job_flow_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/deploy/ops_testing.h the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/deploy/project_settings_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/deploy/versions_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/git/git_test.cc secrets in the process environment that git is never handed (TESSARYN_SECRETS_KEY); child programs and the platform read it (EMAIL, GIT_DIR, GIT_INDEX_FILE, HOME, PATH, TMPDIR, XDG_CONFIG_HOME)
server/services/host_test.cc tests that a context resolves its folders from the environment when it is made
server/services/mcp_proxy/install_test.cc PATH (the interpreter lookup) and secrets in the process environment that a probe never passes on
server/services/mcp_proxy/mcp_proxy_test.cc the proxy script, a child program, reads TESSARYN_APP_SUPPORT_DIR
server/services/org_module_testing.h the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR); the variables a module test still names (EnvFor), where the others hand in their settings and folders (SettingsFor, PathsFor)
server/services/reconcile/reconcile_remote_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/remote/connections_test.cc the saved connections read their folder from it on every call (TESSARYN_DEPLOY_DATA_DIR)
server/services/remote/secret_hygiene_test.cc the secret audit reads the saved connections' folder from it when it runs (TESSARYN_DEPLOY_DATA_DIR)
server/services/remote/ssh_settings_test.cc tests read_ssh_settings, the one reader of the SSH settings variables (and of HOME for the user's known_hosts)
server/services/vek/supervise_test.cc a secret in the process environment that the node it starts is never handed (TESSARYN_SECRETS_KEY); npm and node are looked up on PATH when the node is started (PATH)
tests/support/testing.cc defines it, and the variables that point a backend under test at its folders
tests/support/testing.h defines it, and the variables that point a backend under test at its folders
tests/support/testing_test.cc tests it
EOF_LIST
)

declare -A why=()
while read -r file reason; do
  [ -n "${file:-}" ] && why["$file"]=$reason
done <<<"$listed"

# Each use: "<file>:<first line>:<count>", where a line that mentions ScopedEnv outside a // comment
# counts.
mapfile -t uses < <(find server tests \( -name '*.cc' -o -name '*.h' \) -print 2>/dev/null | LC_ALL=C sort |
  xargs awk '
    FNR == 1 { if (n) print prev ":" first ":" n; n = 0; prev = FILENAME }
    { line = $0; sub(/\/\/.*/, "", line); if (line ~ /(^|[^A-Za-z0-9_])ScopedEnv([^A-Za-z0-9_]|$)/) { if (!n) first = FNR; n++ } }
    END { if (n) print prev ":" first ":" n }')

status=0
declare -A seen=()
files=0
total=0
for u in "${uses[@]}"; do
  file=${u%%:*}
  rest=${u#*:}
  first=${rest%%:*}
  count=${rest##*:}
  seen["$file"]=1
  files=$((files + 1))
  total=$((total + count))
  if [ -z "${why[$file]:-}" ]; then
    echo "check-scoped-env: $file:$first: ScopedEnv in a test that should hand in its folders and settings ($count line(s))"
    status=1
  fi
done
for file in "${!why[@]}"; do
  if [ -z "${seen[$file]:-}" ]; then
    echo "check-scoped-env: listed in scripts/check-scoped-env.sh but no longer uses ScopedEnv (remove the line): $file"
    status=1
  fi
done

if [ $status -ne 0 ]; then
  echo "check-scoped-env: hand the code its folders (Host{.paths = Paths::under(dir)}, a Paths, a path) and its"
  echo "check-scoped-env: settings (an Environment filled in); only tests of the code that reads variables change them"
  exit 1
fi
echo "check-scoped-env: $total line(s) in $files file(s) use ScopedEnv, each file listed with its reason"
