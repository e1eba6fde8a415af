#!/usr/bin/env bash
# Fails when code outside the sign-in layer (server/auth) decides on its own whether a caller is an
# administrator: a role compared to "admin", can_manage_users looked up on a record or in the role
# table, the caller's administrator flag read alone, or a function of its own named is_admin... /
# is_administrator... The one rule is auth::is_administrator (by the record) and
# Authenticator::is_administrator (with the configuration's role table), in auth/current_user.h.
# Tests (*_test.cc, *_testing.h, server/tests/) are not checked. Usage: check-is-admin.sh [root]
set -euo pipefail
. "$(dirname "$0")/checks-common.sh"
check_root check-is-admin "${1:-}"

role='role(\(\))?[[:space:]]*[!=]=[[:space:]]*"admin"|"admin"[[:space:]]*[!=]=[[:space:]]*[a-z_.>()-]*role\b'
permission='(has_permission|check_permission)\([^;]*("can_manage_users"|kManage[A-Za-z]*)'
flag='\b(u|[a-z_]*(user|caller)[a-z_]*)(\.|->)is_admin\b[[:space:]]*([^=[:space:]]|==|$)'
definition='\bbool[[:space:]]+(is_admin|is_administrator)[A-Za-z_]*[[:space:]]*\([^)]*(CurrentUser|Services)'
mapfile -t hits < <(check_scan "$role|$permission|$flag|$definition" "${check_dirs[@]}" | grep -vE '^server/auth/')
check_verdict "an administrator decided outside auth/ (use auth::is_administrator or Authenticator::is_administrator):" \
  "is-admin check: every administrator question goes to auth::is_administrator" "${hits[@]}"
