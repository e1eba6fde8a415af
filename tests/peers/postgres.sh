#!/usr/bin/env bash
# A throwaway PostgreSQL 15 server on a free loopback port, for tests.
#   postgres.sh start <env-file>  starts it and writes PEER_* settings (host, port, user, password) to <env-file>
#   postgres.sh stop <env-file>   stops it and removes its folder
# The tests' role may end other roles' sessions: a test drops its throwaway database WITH (FORCE), which
# has to end an autovacuum worker that happens to be in it (a process of no role, which only members of
# pg_signal_backend may end); without it the drop fails now and then on a busy machine.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmd=${1:?start or stop}; env_file=${2:?env file}
bin=${PG_BIN:-/usr/lib/postgresql/15/bin}

as_owner() {  # initdb and the server refuse to run as root
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop() {
  [ -f "$env_file" ] || return 0
  local dir
  dir="$(sed -n 's/^PEER_DIR=//p' "$env_file")"
  if [ -n "$dir" ] && [ -d "$dir" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/db" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
  fi
  rm -f "$env_file"
}

start() {
  stop
  mkdir -p "$(dirname "$env_file")"
  local dir password port=""
  dir="$(mktemp -d /tmp/tessaryn-pg.XXXXXX)"
  chmod 700 "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  password="$(python3 -c 'import secrets; print(secrets.token_hex(12))')"
  # Written before the server starts so that a failed start is still cleaned up by stop.
  printf 'PEER_DIR=%s\n' "$dir" >"$env_file"
  printf '%s\n' "$password" >"$dir/pw"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir/pw"
  if ! as_owner "$bin/initdb" -D "$dir/db" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      --pwfile="$dir/pw" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2; exit 1
  fi
  rm -f "$dir/pw"
  for _ in 1 2 3 4 5; do
    port="$(python3 "$here/free_port.py")"
    if as_owner "$bin/pg_ctl" -D "$dir/db" -l "$dir/server.log" -w -t 60 \
        -o "-k $dir -p $port -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300" start >/dev/null; then
      break
    fi
    port=""
  done
  [ -n "$port" ] || { cat "$dir/server.log" >&2; exit 1; }
  as_owner "$bin/psql" -h "$dir" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 -q \
    -c "CREATE ROLE tessaryn LOGIN CREATEDB IN ROLE pg_signal_backend PASSWORD '$password'" >/dev/null
  cat >>"$env_file" <<ENV
PEER_HOST=127.0.0.1
PEER_PORT=$port
PEER_USER=tessaryn
PEER_PASSWORD=$password
PEER_ADMIN_DB=postgres
ENV
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop <env-file>" >&2; exit 2 ;;
esac
