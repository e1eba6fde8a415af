#!/usr/bin/env bash
# Fails when backend code outside start-up and background work makes a tenant that sees every
# organisation (tenant::Tenant::system), or when code other than tests makes a tenant by hand
# (TenantTesting). Request code takes its tenant from the authenticator (s.auth.tenant(req)), so a
# forgotten check answers "not found" instead of showing another organisation's records.
#
# The background work allowed a system tenant, each with its reason: keep this list short and true.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

allowed=(
  'server/app/'                                   # start-up, lifespan, shutdown
)
# Background work outside app/ (pollers, retention, dispatchers), one file a line with its reason:
allowed_files=(
  'server/features/notifications/dispatcher.cc   # sends each deploy/health event to its own organisation'"'"'s channels'
)

mapfile -t hits < <(grep -rnE 'Tenant::system[[:space:]]*\(' server --include='*.cc' --include='*.h' |
  grep -vE '^[^:]*(_test\.cc|_testing\.h):' | grep -vE '^server/base/tenant\.(cc|h):' |
  grep -vE '^[^:]*:[0-9]+:[[:space:]]*//' || true)
bad=()
for h in "${hits[@]}"; do
  file="${h%%:*}"
  ok=0
  for a in "${allowed[@]}"; do [[ "$file" == "$a"* ]] && ok=1; done
  for a in "${allowed_files[@]}"; do [[ "$file" == "${a%% *}" ]] && ok=1; done
  [ "$ok" = 1 ] || bad+=("$h")
done
mapfile -t testing < <(grep -rnE 'TenantTesting' server --include='*.cc' --include='*.h' | grep -vE '^server/base/tenant\.h:' |
  grep -vE '^[^:]*(_test\.cc|_testing\.h):' || true)
bad+=("${testing[@]}")

if [ "${#bad[@]}" -gt 0 ]; then
  echo "A tenant that sees every organisation made outside start-up and background work"
  echo "(take the caller's tenant from s.auth.tenant(req); background work is listed in scripts/check-tenant.sh):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "tenant check: request code sees only its caller's organisation (${#hits[@]} system tenants in background work)"
