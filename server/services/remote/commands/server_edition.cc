#include "services/remote/commands/server_edition.h"

namespace zom::remote::commands {

namespace {

// The compose call of every script; $D is the install directory.
constexpr const char* kCompose =
    R"SH(dc() { docker compose --project-directory "$D" -f install/docker-compose.yml "$@"; }
)SH";

// bash -c '<script>' tessaryn <args…>: $1… are the values.
Command script_with(const std::string& script, std::initializer_list<Word> args) {
  Command c{"bash", "-c", Word(script), "tessaryn"};
  for (const auto& a : args) c.add(a);
  return c;
}

Command compose_script(const std::string& body, const std::string& install_dir, std::initializer_list<Word> more = {}) {
  Command c{"bash", "-c", Word(std::string("D=\"$1\"; shift\n") + kCompose + body), "tessaryn",
            Word::path(install_dir_word(install_dir))};
  for (const auto& a : more) c.add(a);
  return c;
}

}  // namespace

std::string install_dir_word(const std::string& install_dir) {
  std::string d = install_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d.empty() ? "/" : d;
}

Command stop_compose_stack(const std::string& install_dir) {
  return compose_script(R"SH(if [ -d "$D" ] && [ -f "$D/install/docker-compose.yml" ]; then
  cd "$D"
  if dc down --remove-orphans; then
    echo "[preflight] Stopped previous compose stack (replace install)."
  else
    st=$?
    echo "[preflight:warn] docker compose down exited $st — port may still be in use until install runs."
  fi
else
  echo "[preflight] No compose project at install dir; skip stop."
fi
exit 0
)SH",
                        install_dir);
}

Command start_compose_stack(const std::string& install_dir) {
  return compose_script(R"SH(cd "$D" 2>/dev/null || exit 0
if [ -f install/docker-compose.yml ]; then
  dc up -d
  echo "[update] compose up -d exit $?"
fi
exit 0
)SH",
                        install_dir);
}

Command repair_compose_stack(const std::string& install_dir) {
  return compose_script(R"SH(set -e
cd "$D"
echo "[repair] docker compose pull…"
dc pull
echo "[repair] docker compose up -d…"
dc up -d
echo "[repair] compose commands finished OK"
)SH",
                        install_dir);
}

Command read_frontend_port(const std::string& install_dir) {
  return script_with(R"SH(f="$1/.env"
[ -f "$f" ] || exit 0
grep '^TESSARYN_FRONTEND_PORT=' "$f" | tail -n 1 | cut -d= -f2 | tr -d '\r\n'
)SH",
                     {Word::path(install_dir_word(install_dir))});
}

Command open_ufw_port(int port) {
  return script_with(R"SH(set -e
if ! command -v ufw >/dev/null 2>&1; then
  echo "UFW not installed; skipping host firewall automation."
  exit 0
fi
ufw allow "$1/tcp"
first="$(ufw status | head -n 1)"
if printf '%s\n' "$first" | grep -qw active && ! printf '%s\n' "$first" | grep -qw inactive; then
  ufw reload
  echo "UFW: allowed TCP $1 and reloaded (firewall active)."
else
  echo "UFW: allowed TCP $1 (UFW inactive — rule saved for when you enable UFW)."
fi
)SH",
                     {Word::number(port)});
}

Command install_preflight(const std::string& install_dir, int port, long long min_kb, bool check_port) {
  return script_with(R"SH(set -e
d="$1"; port="$2"; min_kb="$3"; check_port="$4"
kernel="$(uname -s 2>/dev/null || true)"
[ -n "$kernel" ] || kernel=unknown
if [ "$kernel" != "Linux" ]; then echo "PREFLIGHT_FAIL:preflight_os_unsupported:$kernel"; exit 1; fi
echo "[preflight] OS: Linux OK"
arch="$(uname -m 2>/dev/null || true)"
[ -n "$arch" ] || arch=unknown
case "$arch" in
  x86_64 | aarch64 | arm64) echo "[preflight] Arch: $arch OK" ;;
  *) echo "PREFLIGHT_FAIL:preflight_arch_unsupported:$arch"; exit 1 ;;
esac
avail="$(df -Pk "$d" 2>/dev/null | tail -n 1 | awk '{print $4}')" || avail=""
case "$avail" in
  '' | *[!0-9]*) echo "[preflight:warn] Could not read free disk for path; skipping disk threshold." ;;
  *)
    if [ "$avail" -lt "$min_kb" ]; then echo "PREFLIGHT_FAIL:preflight_disk_low:avail_kb=$avail min_kb=$min_kb"; exit 1; fi
    echo "[preflight] Disk: $avail KiB free (min $min_kb KiB) OK"
    ;;
esac
if [ "$check_port" = 1 ]; then
  listeners=""
  checked=1
  if command -v ss >/dev/null 2>&1; then
    listeners="$(ss -H -lntu 2>/dev/null || ss -lntu 2>/dev/null || true)"
  elif command -v netstat >/dev/null 2>&1; then
    listeners="$(netstat -lntu 2>/dev/null || true)"
  else
    checked=0
    echo "[preflight:warn] Could not check if port $port is free (no ss/netstat); continuing."
  fi
  if [ "$checked" = 1 ] && printf '%s\n' "$listeners" | grep -Eq ":${port}([^0-9]|\$)"; then
    echo "PREFLIGHT_FAIL:preflight_port_in_use"
    exit 1
  fi
fi
if [ ! -e "$d" ]; then
  parent="$(dirname "$d")"
  if [ ! -d "$parent" ]; then echo "PREFLIGHT_FAIL:preflight_install_dir_not_writable:parent missing"; exit 1; fi
  if [ ! -w "$parent" ]; then echo "PREFLIGHT_FAIL:preflight_install_dir_not_writable"; exit 1; fi
  echo "[preflight] Install dir will be created under writable parent OK"
else
  if [ ! -w "$d" ]; then echo "PREFLIGHT_FAIL:preflight_install_dir_not_writable"; exit 1; fi
  : >"$d/.tessaryn_preflight_w"
  rm -f "$d/.tessaryn_preflight_w"
  echo "[preflight] Install directory writable OK"
fi
if ! docker info >/dev/null 2>&1; then echo "PREFLIGHT_FAIL:preflight_docker_unavailable"; exit 1; fi
echo "[preflight] Docker daemon reachable OK"
echo "PREFLIGHT_OK"
)SH",
                     {Word::path(install_dir_word(install_dir)), Word::number(port), Word::number(min_kb),
                      Word::number(check_port ? 1 : 0)});
}

Command compose_file_exists(const std::string& install_dir) {
  return script_with(R"SH(test -f "$1/install/docker-compose.yml")SH", {Word::path(install_dir_word(install_dir))});
}

Command compose_config_services(const std::string& install_dir) {
  return compose_script(R"SH(cd "$D" && dc config --services 2>&1
)SH",
                        install_dir);
}

Command compose_services_running(const std::string& install_dir, const std::vector<std::string>& services, int attempts,
                                 int delay_sec) {
  Command c = compose_script(R"SH(attempts="$1"; delay="$2"; shift 2
cd "$D" || exit 1
i=1
while [ "$i" -le "$attempts" ]; do
  all=1
  for s in "$@"; do
    if [ -z "$(dc ps --status running -q "$s" 2>/dev/null)" ]; then all=0; break; fi
  done
  if [ "$all" = 1 ]; then exit 0; fi
  dc ps -a 2>&1 || true
  if [ "$i" -lt "$attempts" ]; then sleep "$delay"; fi
  i=$((i + 1))
done
echo "COMPOSE_STABILIZE_TIMEOUT after $attempts attempts"
dc ps -a 2>&1 || true
exit 1
)SH",
                             install_dir, {Word::number(attempts), Word::number(delay_sec)});
  for (const auto& s : services) c.add(Word(s));
  return c;
}

Command compose_service_logs(const std::string& install_dir, const std::string& service, int tail) {
  return compose_script(R"SH(cd "$D" && dc logs --no-color --tail="$1" "$2" 2>&1
)SH",
                        install_dir, {Word::number(tail), Word(service)});
}

Command local_health(int port, int attempts, int delay_sec, int connect_timeout, int max_time,
                     const std::string& work_dir) {
  return script_with(R"SH(port="$1"; attempts="$2"; delay="$3"; ct="$4"; mt="$5"
body="$6/health_body"; err="$6/health_err"
i=1
while [ "$i" -le "$attempts" ]; do
  code="$(curl -sS -o "$body" -w '%{http_code}' --connect-timeout "$ct" --max-time "$mt" "http://127.0.0.1:$port/health" 2>"$err")" || code="000"
  [ -n "$code" ] || code="000"
  if [ "$code" = 200 ] && [ -s "$body" ]; then
    healthy=0
    if command -v python3 >/dev/null 2>&1; then
      python3 -c 'import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8", errors="replace"))
sys.exit(0 if isinstance(d, dict) and d.get("status") == "healthy" else 1)' "$body" 2>/dev/null && healthy=1
    elif grep -Eq '"status"[[:space:]]*:[[:space:]]*"healthy"' "$body"; then
      healthy=1
    fi
    if [ "$healthy" = 1 ]; then
      echo "__TESSARYN_HEALTH_BODY__"
      head -c 1200 "$body"
      exit 0
    fi
  fi
  echo "health_attempt $i/$attempts http=$code"
  if [ -s "$err" ]; then head -c 400 "$err"; echo; fi
  if [ "$i" -lt "$attempts" ]; then sleep "$delay"; fi
  i=$((i + 1))
done
exit 1
)SH",
                     {Word::number(port), Word::number(attempts), Word::number(delay_sec),
                      Word::number(connect_timeout), Word::number(max_time), Word::path(work_dir)});
}

Command install_inner_upload(const std::string& install_dir, int port, const InstallCommandFiles& files,
                             bool force_reinstall, bool upgrade) {
  return script_with(R"SH(set -e
set -o pipefail
export TESSARYN_INSTALL_DIR="$1"
export TESSARYN_FRONTEND_PORT="$2"
export TESSARYN_BUNDLED_SRC_TGZ="$3"
script="$4"; exports="$5"
trap 'rm -f -- "$TESSARYN_BUNDLED_SRC_TGZ" "$script" ${exports:+"$exports"}' EXIT
if [ "$6" = 1 ]; then export TESSARYN_FORCE_REINSTALL=1; fi
if [ "$7" = 1 ]; then export TESSARYN_UPGRADE=1; fi
if [ -n "$exports" ]; then . "$exports"; fi
echo "[tessaryn-remote] install.sh + app source from this backend (SFTP); no public Git URL required."
chmod +x "$script"
bash "$script"
)SH",
                     {Word::path(install_dir_word(install_dir)), Word::number(port), Word::path(files.archive),
                      Word::path(files.script), Word(files.exports_file), Word::number(force_reinstall ? 1 : 0),
                      Word::number(upgrade ? 1 : 0)});
}

Command install_inner_download(const std::string& install_dir, int port, const std::string& url,
                               const InstallCommandFiles& files, bool force_reinstall, bool loopback_http) {
  return script_with(
      R"SH(set -e
set -o pipefail
export TESSARYN_INSTALL_DIR="$1"
export TESSARYN_FRONTEND_PORT="$2"
url="$3"; work="$4"; exports="$5"
if [ "$6" = 1 ]; then export TESSARYN_FORCE_REINSTALL=1; fi
_TSY_TMP="$(mktemp "$work/install-XXXXXX.sh")"
trap 'rm -f -- "$_TSY_TMP" ${exports:+"$exports"}' EXIT
if [ -n "$exports" ]; then . "$exports"; fi
echo "[tessaryn-remote] Fetching install script from: $url"
if [ "$7" = 1 ]; then
  curl --proto =http -fsS -o "$_TSY_TMP" "$url"
else
  curl --proto =https --proto-redir =https -fsSL -o "$_TSY_TMP" "$url"
fi
if [ ! -s "$_TSY_TMP" ]; then
  echo "[tessaryn-remote] ERROR: downloaded script is empty (bad URL, 404, or network)."
  exit 22
fi
echo "[tessaryn-remote] Install script SHA-256: $(sha256sum "$_TSY_TMP" | cut -d' ' -f1)"
bash "$_TSY_TMP"
)SH",
      {Word::path(install_dir_word(install_dir)), Word::number(port), Word(url), Word::path(files.work_dir),
       Word(files.exports_file), Word::number(force_reinstall ? 1 : 0), Word::number(loopback_http ? 1 : 0)});
}

}  // namespace zom::remote::commands
