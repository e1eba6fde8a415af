/*
 * Builds the commands that prepare, install, check, update and roll back a server on a target;
 * nothing runs here. Each script is fixed text and receives its values as positional parameters,
 * through script_with or, where compose is called, through compose_script, which also sets $D and
 * defines dc. Results come back as exit codes and printed marker lines, so changing either changes
 * what a caller can read. Creating and restoring a rollback archive belong together: both use the
 * same list of excluded paths and the same folder name.
 */
#include "services/remote/commands/server_edition.h"

namespace zom::remote::commands {

namespace {

// The compose call of every script; $D is the install directory.
constexpr const char* kCompose =
    R"SH(dc() { docker compose --project-directory "$D" -f install/docker-compose.yml "$@"; }
)SH";

// env_port <install dir>: the value of the last TESSARYN_FRONTEND_PORT= line of its .env (nothing
// without the file).
constexpr const char* kEnvPort =
    R"SH(env_port() {
  [ -f "$1/.env" ] || return 0
  grep '^TESSARYN_FRONTEND_PORT=' "$1/.env" | tail -n 1 | cut -d= -f2 | tr -d '\r\n'
}
)SH";

// bash -c '<script>' tessaryn <args…>: $1… are the values.
Command script_with(const std::string& script, std::initializer_list<Word> args) {
  Command c{"bash", "-c", Word(script), "tessaryn"};
  for (const auto& a : args) c.add(a);
  return c;
}

// Puts a common prologue before the body: the directory moves into $D and is shifted away, so the
// body's own values start at $1. For a log request with tail 50 and service web, bash gets the
// directory, 50 and web, and the body sees 50 as $1 and web as $2. Since dc names the compose file
// by a relative path, a body must cd to $D before it calls dc.
Command compose_script(const std::string& body, const std::string& install_dir, std::initializer_list<Word> more = {}) {
  Command c{"bash", "-c", Word(std::string("D=\"$1\"; shift\n") + kCompose + body), "tessaryn",
            Word::path(install_dir_word(install_dir))};
  for (const auto& a : more) c.add(a);
  return c;
}

}  // namespace

// Gives the scripts one spelling of the directory: "/opt/x//" becomes "/opt/x", and "///" becomes
// "/".
std::string install_dir_word(const std::string& install_dir) {
  std::string d = install_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // An empty input also becomes "/", so a caller that means "no directory" must not come this far.
  return d.empty() ? "/" : d;
}

Command stop_compose_stack(const std::string& install_dir) {
  // A failed down is only a warning. The status is saved first in the else branch, because the
  // next command would overwrite $?.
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
  // The echo must directly follow the up call, since $? holds the status of the last command only.
  // The final exit 0 means that a failed start shows in this printed line, not in the exit status.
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
  // With set -e a failed pull ends the script before up, so the containers are not recreated from
  // a partial pull and the closing OK line is missing.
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
  // The function text comes first because bash must have read env_port before the call. With lines
  // for 8080 and then 9090 the result is 9090; tr also strips the carriage return of a file with
  // Windows line ends.
  return script_with(std::string(kEnvPort) + R"SH(env_port "$1"
)SH",
                     {Word::path(install_dir_word(install_dir))});
}

Command open_ufw_port(int port) {
  // The rule is added before the status is read, so it is stored whether or not the firewall is
  // on. A failing allow ends the script through set -e; a missing ufw counts as success.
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

// The flag travels as 1 or 0 and only 1 turns the port check on. The checks run from the cheapest
// facts about the host to the Docker daemon, and PREFLIGHT_OK is reached only past all of them.
Command install_preflight(const std::string& install_dir, int port, long long min_kb, bool check_port) {
  // For a missing /opt/a/b the disk check climbs to the nearest existing parent, perhaps /opt, but
  // the later write check needs /opt/a itself and otherwise reports "parent missing". Free space
  // equal to the minimum passes. Unreadable disk figures or a host without ss and netstat give a
  // warning, not a failure. The port pattern demands a non-digit or the line end after the number,
  // so 80 does not match a listener on :8080.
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
# A fresh install's folder does not exist yet: its nearest existing parent holds the free space.
probe="$d"
while [ ! -e "$probe" ] && [ "$probe" != / ] && [ "$probe" != . ]; do probe="$(dirname "$probe")"; done
[ "$probe" = "$d" ] || echo "[preflight] Disk: checking $probe (the install directory does not exist yet)"
avail="$(df -Pk "$probe" 2>/dev/null | tail -n 1 | awk '{print $4}')" || avail=""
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
  // Prints nothing; the answer is the exit status of test.
  return script_with(R"SH(test -f "$1/install/docker-compose.yml")SH", {Word::path(install_dir_word(install_dir))});
}

Command compose_config_services(const std::string& install_dir) {
  // Compose's errors are merged into the output, so the lines are service names only when the exit
  // status is 0.
  return compose_script(R"SH(cd "$D" && dc config --services 2>&1
)SH",
                        install_dir);
}

Command compose_services_running(const std::string& install_dir, const std::vector<std::string>& services, int attempts,
                                 int delay_sec) {
  // One service without a running container ends the round early. The delay is skipped after the
  // last round, so 3 attempts 5 seconds apart sleep 10 seconds in all. An empty service list
  // succeeds in the first round, as there is nothing to wait for.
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
  // The services must come last: the script shifts attempts and delay away and takes whatever is
  // left as service names.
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
  // There is no set -e, so a failed attempt leads to the next one. When python3 exists its verdict
  // is final: it wants a top-level status of "healthy", while the grep fallback would also accept
  // a nested one. The worst case is roughly attempts times max_time plus the delays between them:
  // 5 attempts of 10 seconds with a delay of 3 take about 62 seconds.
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
  // The trap is set before the exports file is sourced, so a failure there still removes the
  // uploaded files. The file is sourced after the other exports, so a name it repeats takes the
  // file's value. The last line runs bash as a child: with exec the shell would be replaced and
  // the trap would not run. An empty exports name adds no argument to rm.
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
                               const InstallCommandFiles& files, bool force_reinstall, bool loopback_http,
                               const SourceDownload& source) {
  // With -f curl itself exits with 22 on an HTTP error, and set -e stops there; the size test
  // gives the same 22 for a successful but empty answer. The loopback form has no -L, so a
  // redirect is not followed. The source address is $8 and its digest $9, the last parameter bash
  // reads without braces; a tenth would have to be written ${10}.
  return script_with(
      R"SH(set -e
set -o pipefail
export TESSARYN_INSTALL_DIR="$1"
export TESSARYN_FRONTEND_PORT="$2"
url="$3"; work="$4"; exports="$5"
if [ "$6" = 1 ]; then export TESSARYN_FORCE_REINSTALL=1; fi
if [ -n "$8" ]; then
  export TESSARYN_SOURCE_URL="$8"
  export TESSARYN_SOURCE_SHA256="$9"
fi
_TSY_TMP="$(mktemp "$work/install-XXXXXX.sh")"
trap 'rm -f -- "$_TSY_TMP" ${exports:+"$exports"}' EXIT
if [ -n "$exports" ]; then . "$exports"; fi
echo "[tessaryn-remote] Fetching install script from: $url"
if [ -n "$8" ]; then echo "[tessaryn-remote] Source archive (SHA-256 $9) from: $8"; fi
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
       Word(files.exports_file), Word::number(force_reinstall ? 1 : 0), Word::number(loopback_http ? 1 : 0),
       Word(source.url), Word(source.sha256)});
}

// ---- Safe update and rollback ----

Command update_precheck(const std::string& install_dir, const std::string& work_dir) {
  // Standard error goes to a file of its own, so a compose warning is not mistaken for a service
  // name in the emptiness test. The data folders are created only after the four existence checks
  // have passed.
  return compose_script(R"SH(set -e
W="$1"
[ -d "$D" ] || exit 1
[ -f "$D/install/docker-compose.yml" ] || exit 2
[ -f "$D/.env" ] || exit 3
[ -d "$D/app" ] || exit 3
mkdir -p "$D/data" "$D/app/server/zom/data"
cd "$D"
if ! dc config --services >"$W/tsy_svc.txt" 2>"$W/tsy_svc.err"; then
  echo "COMPOSE_CONFIG_ERR"
  head -n 5 "$W/tsy_svc.err"
  exit 5
fi
grep -q '[^[:space:]]' "$W/tsy_svc.txt" || exit 4
echo "[update:precheck] Existing install, compose, and data paths OK."
)SH",
                        install_dir, {Word::path(work_dir)});
}

Command read_server_version(const std::string& install_dir, int port_hint, const std::string& work_dir) {
  // The old body is deleted first, or a failed request would report the version from an earlier
  // call. A port from .env that is empty or holds a non-digit gives way to the hint. The sed step
  // reduces "version": "1.2" to 1.2.
  return script_with(std::string(kEnvPort) + R"SH(p="$(env_port "$1")"
case "$p" in '' | *[!0-9]*) p="$2" ;; esac
body="$3/version_body"
rm -f -- "$body"
curl -sS --max-time 12 -o "$body" "http://127.0.0.1:$p/health" 2>/dev/null || true
[ -f "$body" ] || exit 0
if command -v python3 >/dev/null 2>&1; then
  python3 -c 'import json, sys
try:
    d = json.load(open(sys.argv[1], encoding="utf-8", errors="replace"))
except Exception:
    sys.exit(0)
v = d.get("version") if isinstance(d, dict) else None
print("" if v is None else str(v).strip())' "$body" 2>/dev/null || true
else
  grep -o '"version"[[:space:]]*:[[:space:]]*"[^"]*"' "$body" | tail -n 1 | sed 's/^.*:[[:space:]]*"//; s/"$//' || true
fi
exit 0
)SH",
                     {Word::path(install_dir_word(install_dir)), Word::number(port_hint), Word::path(work_dir)});
}

// Paths are relative to app/. Archiving and restoring must share this list: a path left out of the
// archive but not carried over by the restore would be lost with the replaced tree.
const std::vector<std::string>& rollback_excluded_app_paths() {
  static const std::vector<std::string> paths = {"server/zom/data",
                                                 "server/zom/storage",
                                                 "server/zom/logs",
                                                 "server/zom/backups",
                                                 "server/zom/plugins/deploy_data",
                                                 "node_modules",
                                                 "server/zom/.venv"};
  return paths;
}

Command create_rollback_archive(const std::string& install_dir) {
  // The archive is written as .part and renamed when complete, so neither a reader nor the pruning
  // pattern meets a half-written .tar.gz. A second snapshot within the same second gets -1, the
  // next -2. The excluded paths are anchored: app/node_modules is left out, but a node_modules
  // deeper in app/ is kept. Pruning lists the newest first and deletes from the sixth line on, so
  // 7 archives lose the 2 oldest.
  Command c = script_with(R"SH(set -euo pipefail
umask 077
D="$1"; shift
rb="$D/.tessaryn-rollback"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
iso="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
if [ -L "$rb" ]; then echo "$rb is a link; no snapshot is written there."; exit 1; fi
mkdir -p -- "$rb"
chmod 0700 -- "$rb"
a="$rb/tessaryn-code-$stamp.tar.gz"
n=1
while [ -e "$a" ] || [ -L "$a" ] || [ -e "$a.part" ]; do
  a="$rb/tessaryn-code-$stamp-$n.tar.gz"
  n=$((n + 1))
done
members=()
for m in app install .env; do
  if [ -e "$D/$m" ]; then members+=("$m"); fi
done
excludes=()
for p in "$@"; do excludes+=("--exclude=app/$p"); done
if ! tar -czf "$a.part" --anchored "${excludes[@]}" --no-anchored --exclude=.tessaryn-rollback -C "$D" "${members[@]}"; then
  rm -f -- "$a.part"
  exit 1
fi
mv -- "$a.part" "$a"
ls -1t -- "$rb"/tessaryn-code-*.tar.gz | tail -n +6 | while IFS= read -r old; do rm -f -- "$old"; done
echo "ROLLBACK_PATH=$a"
echo "ROLLBACK_ISO=$iso"
)SH",
                          {Word::path(install_dir_word(install_dir))});
  for (const auto& p : rollback_excluded_app_paths()) c.add(Word::path(p));
  return c;
}

// Joins three steps that each run only if the one before succeeded: existence, the caller's check,
// then the swap.
Command restore_rollback_archive(const std::string& install_dir, const std::string& archive,
                                 const Command& archive_check) {
  Command missing =
      script_with(R"SH([ -e "$1" ] || [ -L "$1" ] || { echo "[update:rollback] Snapshot not found: $1"; exit 2; })SH",
                  {Word::path(archive)});
  // Member names lose a leading "./" and trailing slashes before comparison, so "./app/" and "app"
  // count as duplicates. Staging lies inside the install directory to let mv rename instead of
  // copy. On failure, undo first moves the carried paths back into the old tree; otherwise
  // removing the new app/ would delete live data. It runs as an elif condition, where set -e is
  // off, hence each "|| return 1". Once restored=1 is set, a failing compose up no longer undoes
  // the swap, but its status is still returned.
  Command swap = compose_script(R"SH(set -euo pipefail
A="$1"; shift
carry=("$@")
refuse() { echo "[update:rollback] Snapshot refused: $1"; exit 3; }
want="$(readlink -f -- "$D")/.tessaryn-rollback/$(basename -- "$A")"
[ "$(readlink -f -- "$A")" = "$want" ] || refuse "$A does not resolve inside $D/.tessaryn-rollback"
types="$(tar -tvzf "$A" | cut -c1)"
! grep -q '[^-d]' <<<"$types" || refuse "it holds links or special files"
names="$(tar --quoting-style=escape -tzf "$A" | sed 's#^\./##; s#/*$##')"
dup="$(sort <<<"$names" | uniq -d | head -n 1)"
[ -z "$dup" ] || refuse "it repeats the member $dup"
grep -qx 'app' <<<"$names" || grep -q '^app/' <<<"$names" || refuse "it holds no app/"
grep -qx 'install' <<<"$names" || grep -q '^install/' <<<"$names" || refuse "it holds no install/"
cd "$D"
dc down --remove-orphans || true
S="$(mktemp -d "$D/.tessaryn-restore-XXXXXX")"
mkdir "$S/new" "$S/old"
carried=()
restored=0
undo() {
  local p part
  for p in "${carried[@]}"; do mv -- "$D/app/$p" "$S/old/app/$p" || return 1; done
  for part in app install .env; do
    if [ -e "$S/old/$part" ] || [ -L "$S/old/$part" ]; then
      rm -rf -- "${D:?}/$part" || return 1
      mv -- "$S/old/$part" "$D/$part" || return 1
    fi
  done
}
finish() {
  local st=$?
  if [ "$restored" = 1 ]; then
    rm -rf -- "$S"
  elif undo; then
    rm -rf -- "$S"
    echo "[update:rollback] Restore failed; the previous app/, install/ and .env were put back."
    dc up -d >/dev/null 2>&1 || true
  else
    echo "[update:rollback] Restore failed; the previous trees are kept in $S."
  fi
  exit "$st"
}
trap finish EXIT
tar -xzf "$A" -C "$S/new"
for part in app install .env; do
  [ -e "$S/new/$part" ] || continue
  if [ -e "$D/$part" ] || [ -L "$D/$part" ]; then mv -- "$D/$part" "$S/old/$part"; fi
  mv -- "$S/new/$part" "$D/$part"
done
for p in "${carry[@]}"; do
  if [ -e "$S/old/app/$p" ]; then
    rm -rf -- "${D:?}/app/$p"
    mkdir -p -- "$(dirname -- "$D/app/$p")"
    mv -- "$S/old/app/$p" "$D/app/$p"
    carried+=("$p")
  fi
done
restored=1
dc up -d --build
echo "[update:rollback] Restored app/install from snapshot and restarted compose."
)SH",
                                install_dir, {Word::path(archive)});
  // These follow the archive path, so after the script's shift they are exactly the carry list.
  for (const auto& p : rollback_excluded_app_paths()) swap.add(Word::path(p));
  // The subshell keeps the check a single link of the chain: an exit inside it ends only the
  // check, and its status decides whether the swap starts.
  return chain({missing, subshell(archive_check), swap});
}

}  // namespace zom::remote::commands
