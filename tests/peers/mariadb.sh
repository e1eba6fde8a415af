#!/usr/bin/env bash
# A throwaway MariaDB 10.11 server on a free loopback port, for tests.
#   mariadb.sh start <env-file>  starts it and writes PEER_* settings (host, port, user, password) to <env-file>
#   mariadb.sh stop <env-file>   stops it and removes its folder
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmd=${1:?start or stop}; env_file=${2:?env file}

stop() {
  [ -f "$env_file" ] || return 0
  local dir pid
  dir="$(sed -n 's/^PEER_DIR=//p' "$env_file")"
  if [ -n "$dir" ] && [ -f "$dir/mariadbd.pid" ]; then
    pid="$(cat "$dir/mariadbd.pid")"
    if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
      for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  [ -n "$dir" ] && rm -rf "$dir"
  rm -f "$env_file"
}

start() {
  stop
  mkdir -p "$(dirname "$env_file")"
  local dir password port="" pid
  dir="$(mktemp -d /tmp/tessaryn-maria.XXXXXX)"
  printf 'PEER_DIR=%s\n' "$dir" >"$env_file"
  password="$(python3 -c 'import secrets; print(secrets.token_hex(12))')"
  if ! mariadb-install-db --no-defaults --datadir="$dir/data" --user="$(id -un)" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2; exit 1
  fi
  for _ in 1 2 3 4 5; do
    port="$(python3 "$here/free_port.py")"
    setsid mariadbd --no-defaults --user="$(id -un)" --datadir="$dir/data" --bind-address=127.0.0.1 --port="$port" \
      --socket="$dir/mysqld.sock" --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" \
      --skip-log-bin --innodb-buffer-pool-size=64M --max-connections=300 >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 300); do
      if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1; then break; fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if mariadb-admin --no-defaults --socket="$dir/mysqld.sock" -uroot ping >/dev/null 2>&1; then
      echo "$pid" >"$dir/mariadbd.pid"
      break
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    port=""
  done
  [ -n "$port" ] || { cat "$dir/error.log" >&2; exit 1; }
  mariadb --no-defaults --socket="$dir/mysqld.sock" -uroot -e "
    CREATE USER 'tessaryn'@'localhost' IDENTIFIED BY '$password';
    CREATE USER 'tessaryn'@'%' IDENTIFIED BY '$password';
    GRANT ALL PRIVILEGES ON *.* TO 'tessaryn'@'localhost';
    GRANT ALL PRIVILEGES ON *.* TO 'tessaryn'@'%';
    FLUSH PRIVILEGES;"
  cat >>"$env_file" <<ENV
PEER_HOST=127.0.0.1
PEER_PORT=$port
PEER_USER=tessaryn
PEER_PASSWORD=$password
PEER_SOCKET=$dir/mysqld.sock
ENV
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop <env-file>" >&2; exit 2 ;;
esac
