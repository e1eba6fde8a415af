#!/usr/bin/env bash
# Installs or upgrades the Tessaryn server edition on this host as a Docker Compose stack.
#
#   TESSARYN_INSTALL_DIR      absolute install folder (default /opt/tessaryn)
#   TESSARYN_FRONTEND_PORT    port the web service publishes (1..65535, default 8080)
#   TESSARYN_BUNDLED_SRC_TGZ  the source archive (app/, install/, VERSION) to install; without it the
#                             archive is fetched from TESSARYN_SOURCE_URL (https) and must match
#                             TESSARYN_SOURCE_SHA256
#   TESSARYN_FORCE_REINSTALL=1  remove an existing install at the folder first
#   TESSARYN_UPGRADE=1          replace app/ and install/ of an existing install; keep .env, data/ and
#                               .tessaryn-rollback/
#   TESSARYN_EXTRA_CA_DIR     certificate authorities (*.crt) the image builds trust besides Debian's
#                             (default /usr/local/share/ca-certificates, this host's local ones: a
#                             proxy that re-signs TLS with its own authority)
#   TESSARYN_PUBLIC_URL       the address people open the edition at, http(s)://host[:port]; written
#                             into .env as APP_PUBLIC_URL (the backend's public address and the
#                             origin its sign-in accepts), unless .env already names one
#   Fresh installs only, written into .env: TESSARYN_BOOTSTRAP_ADMIN_EMAIL, _PASSWORD_B64, _USERNAME,
#   ZOM_DB_TYPE, ZOM_DB_URI.
#
# Runs as root. Lines holding [n/m] report progress. Exit 0 is success.
set -euo pipefail
umask 077

STEPS=8
step() { echo "[$1/$STEPS] $2"; }
fail() {
  echo "[tessaryn-install] ERROR: $1" >&2
  exit "${2:-1}"
}

INSTALL_DIR="${TESSARYN_INSTALL_DIR:-/opt/tessaryn}"
FRONTEND_PORT="${TESSARYN_FRONTEND_PORT:-8080}"
SRC_TGZ="${TESSARYN_BUNDLED_SRC_TGZ:-}"
FORCE="${TESSARYN_FORCE_REINSTALL:-}"
UPGRADE="${TESSARYN_UPGRADE:-}"
PUBLIC_URL="${TESSARYN_PUBLIC_URL:-}"

step 1 "Checking install directory and port"
[ "$(id -u)" -eq 0 ] || fail "install.sh must run as root"
# The backend's install-directory rule: absolute, no "..", at least two components, not a system folder.
case "$INSTALL_DIR" in
  /*) ;;
  *) fail "TESSARYN_INSTALL_DIR must be an absolute path (e.g. /opt/tessaryn), got: $INSTALL_DIR" 2 ;;
esac
case "$INSTALL_DIR" in
  *..*) fail "TESSARYN_INSTALL_DIR cannot contain '..'" 2 ;;
esac
while [ "${#INSTALL_DIR}" -gt 1 ] && [ "${INSTALL_DIR%/}" != "$INSTALL_DIR" ]; do INSTALL_DIR="${INSTALL_DIR%/}"; done
INSTALL_DIR="$(printf '%s' "$INSTALL_DIR" | tr -s '/')"
IFS=/ read -r -a _parts <<<"${INSTALL_DIR#/}"
_first="${_parts[0]:-}"
if [ "${#_parts[@]}" -lt 2 ]; then
  fail "install_dir must not be '/' or a system folder (got: '$INSTALL_DIR')" 2
fi
case "$_first" in
  etc | usr | boot | proc | sys | dev | bin | sbin | lib | lib32 | lib64 | run | root)
    fail "install_dir must not be '/' or a system folder (got: '$INSTALL_DIR')" 2
    ;;
esac
case "$INSTALL_DIR" in
  /var/www | /var/lib | /var/log | /var/backups | /var/cache | /var/tmp | /var/spool | /var/mail | /opt/projects | /srv/git)
    fail "install_dir must not be '/' or a system folder (got: '$INSTALL_DIR')" 2
    ;;
  *[!A-Za-z0-9._@+~/-]*) fail "install_dir must use letters, digits and ._@+~- only (got: '$INSTALL_DIR')" 2 ;;
esac
case "$FRONTEND_PORT" in
  '' | *[!0-9]*) fail "TESSARYN_FRONTEND_PORT must be a number from 1 to 65535, got: $FRONTEND_PORT" 2 ;;
esac
if [ "${#FRONTEND_PORT}" -gt 5 ] || [ "$FRONTEND_PORT" -lt 1 ] || [ "$FRONTEND_PORT" -gt 65535 ]; then
  fail "TESSARYN_FRONTEND_PORT must be a number from 1 to 65535, got: $FRONTEND_PORT" 2
fi
if [ -n "$PUBLIC_URL" ]; then
  PUBLIC_URL="${PUBLIC_URL%/}"
  case "$PUBLIC_URL" in
    http://?* | https://?*) ;;
    *) fail "TESSARYN_PUBLIC_URL must be an address like http://203.0.113.10:8080, got: $PUBLIC_URL" 2 ;;
  esac
  case "${PUBLIC_URL#*://}" in
    *[!A-Za-z0-9.:\[\]-]*) fail "TESSARYN_PUBLIC_URL must be an address like http://203.0.113.10:8080, got: $PUBLIC_URL" 2 ;;
  esac
fi
echo "[tessaryn-install] Install directory: $INSTALL_DIR, frontend port: $FRONTEND_PORT"

step 2 "Checking Docker Compose"
docker compose version >/dev/null 2>&1 || fail "docker compose (v2 plugin) is required: 'docker compose version' failed"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tessaryn-install.XXXXXX")"
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT

step 3 "Getting the source archive"
if [ -z "$SRC_TGZ" ]; then
  SOURCE_URL="${TESSARYN_SOURCE_URL:-}"
  SOURCE_SHA256="${TESSARYN_SOURCE_SHA256:-}"
  if [ -z "$SOURCE_URL" ] || [ -z "$SOURCE_SHA256" ]; then
    fail "no TESSARYN_BUNDLED_SRC_TGZ: set TESSARYN_SOURCE_URL (https) and TESSARYN_SOURCE_SHA256 to fetch the source" 2
  fi
  case "$SOURCE_URL" in
    https://*) ;;
    *) fail "TESSARYN_SOURCE_URL must be an https address" 2 ;;
  esac
  SRC_TGZ="$WORK/source.tar.gz"
  curl --proto =https --proto-redir =https -fsSL -o "$SRC_TGZ" "$SOURCE_URL"
  echo "$SOURCE_SHA256  $SRC_TGZ" | sha256sum -c --status || fail "the downloaded source does not match TESSARYN_SOURCE_SHA256"
fi
[ -f "$SRC_TGZ" ] || fail "source archive not found: $SRC_TGZ"

step 4 "Checking the archive's members"
# Only app/…, install/… and VERSION; no absolute or ".." names, no links or devices. Nothing is
# written before the whole list passed.
tar -tzf "$SRC_TGZ" >"$WORK/names" || fail "the source archive cannot be read"
while IFS= read -r name; do
  case "$name" in
    /*) fail "archive member with an absolute name: $name" ;;
  esac
  case "/$name/" in
    */../*) fail "archive member with '..': $name" ;;
  esac
  case "$name" in
    VERSION | app | app/ | app/* | install | install/ | install/*) ;;
    *) fail "unexpected archive member: $name" ;;
  esac
done <"$WORK/names"
tar -tvzf "$SRC_TGZ" >"$WORK/kinds" || fail "the source archive cannot be read"
if cut -c1 "$WORK/kinds" | grep -qv '^[-d]$'; then
  fail "the source archive holds links or special files"
fi
[ -s "$WORK/names" ] || fail "the source archive is empty"

# A recognised install: the compose file of the bundle, or a .env with the port line.
recognised() {
  [ -f "$1/install/docker-compose.yml" ] || grep -q '^TESSARYN_FRONTEND_PORT=' "$1/.env" 2>/dev/null
}

# The images build with BuildKit (the backend's compiler cache is a BuildKit cache mount).
compose() { (cd "$INSTALL_DIR" && DOCKER_BUILDKIT=1 docker compose --project-directory "$INSTALL_DIR" -f install/docker-compose.yml "$@"); }

step 5 "Preparing the install directory"
if [ "$UPGRADE" = "1" ]; then
  recognised "$INSTALL_DIR" || fail "no Tessaryn install to upgrade at $INSTALL_DIR"
elif [ -e "$INSTALL_DIR" ] && [ -n "$(ls -A "$INSTALL_DIR" 2>/dev/null)" ]; then
  if ! recognised "$INSTALL_DIR"; then
    fail "$INSTALL_DIR is not empty and holds no Tessaryn install; choose another directory"
  fi
  if [ "$FORCE" = "1" ]; then
    echo "[tessaryn-install] Removing the existing install at $INSTALL_DIR"
    if [ -f "$INSTALL_DIR/install/docker-compose.yml" ]; then compose down --remove-orphans || true; fi
    rm -rf -- "$INSTALL_DIR"
  else
    fail "$INSTALL_DIR already holds a Tessaryn install; use the upgrade, or force a reinstall"
  fi
fi
mkdir -p "$INSTALL_DIR"
chmod 0755 "$INSTALL_DIR"

step 6 "Extracting the source"
STAGE="$WORK/stage"
mkdir -p "$STAGE"
tar -xzf "$SRC_TGZ" -C "$STAGE" --no-same-owner --no-same-permissions
chmod -R u+rwX,go+rX "$STAGE"
[ -f "$STAGE/install/docker-compose.yml" ] || fail "the source archive holds no install/docker-compose.yml"
rm -rf -- "$INSTALL_DIR/app.old" "$INSTALL_DIR/install.old"
for part in app install; do
  if [ -e "$INSTALL_DIR/$part" ]; then mv -- "$INSTALL_DIR/$part" "$INSTALL_DIR/$part.old"; fi
  if [ -e "$STAGE/$part" ]; then mv -- "$STAGE/$part" "$INSTALL_DIR/$part"; fi
done
if [ -f "$STAGE/VERSION" ]; then mv -f -- "$STAGE/VERSION" "$INSTALL_DIR/VERSION"; fi
if [ "$UPGRADE" = "1" ] && [ -d "$INSTALL_DIR/app.old" ]; then
  # An upgrade merges: instance data older layouts keep inside app/ moves into the new tree.
  for kept in server/zom/data server/zom/storage server/zom/logs server/zom/backups server/zom/plugins/deploy_data; do
    if [ -e "$INSTALL_DIR/app.old/$kept" ] && [ ! -e "$INSTALL_DIR/app/$kept" ]; then
      mkdir -p -- "$(dirname -- "$INSTALL_DIR/app/$kept")"
      mv -- "$INSTALL_DIR/app.old/$kept" "$INSTALL_DIR/app/$kept"
    fi
  done
fi
rm -rf -- "$INSTALL_DIR/app.old" "$INSTALL_DIR/install.old"
# The host's extra certificate authorities go into the build context (install/ca-certificates/).
CA_SRC="${TESSARYN_EXTRA_CA_DIR:-/usr/local/share/ca-certificates}"
CA_DEST="$INSTALL_DIR/install/ca-certificates"
mkdir -p "$CA_DEST"
if [ -d "$CA_SRC" ]; then
  while IFS= read -r -d '' crt; do
    rel="${crt#"$CA_SRC"/}"
    install -m 0644 -- "$crt" "$CA_DEST/${rel//\//_}"
  done < <(find -L "$CA_SRC" -maxdepth 2 -type f -name '*.crt' -print0)
fi
if [ ! -d "$INSTALL_DIR/data" ]; then
  # The backend container runs as an unprivileged user (uid 10001) and keeps its state here.
  mkdir -p "$INSTALL_DIR/data"
  chown 10001:10001 "$INSTALL_DIR/data"
  chmod 0750 "$INSTALL_DIR/data"
fi

step 7 "Writing the settings (.env)"
ENV_FILE="$INSTALL_DIR/.env"
project_name="tessaryn-$(basename "$INSTALL_DIR" | tr 'A-Z' 'a-z' | tr -c 'a-z0-9_-' '-' | sed 's/-*$//')"
# A value compose reads as written: single-quoted, refused when it holds a quote or a line break.
quoted() {
  case "$2" in
    *"'"* | *$'\n'* | *$'\r'*) fail "$1 must not contain quotes or line breaks" 2 ;;
  esac
  printf "%s='%s'\n" "$1" "$2"
}
if [ ! -f "$ENV_FILE" ]; then
  install -m 0600 -o root -g root /dev/null "$ENV_FILE"
  {
    echo "# Tessaryn server edition settings (read by docker compose)."
    echo "TESSARYN_FRONTEND_PORT=$FRONTEND_PORT"
    echo "COMPOSE_PROJECT_NAME=$project_name"
    if [ -n "$PUBLIC_URL" ]; then quoted APP_PUBLIC_URL "$PUBLIC_URL"; fi
    if [ "$UPGRADE" != "1" ]; then
      if [ -n "${ZOM_DB_TYPE:-}" ]; then quoted ZOM_DB_TYPE "$ZOM_DB_TYPE"; fi
      if [ -n "${ZOM_DB_URI:-}" ]; then quoted ZOM_DB_URI "$ZOM_DB_URI"; fi
      if [ -n "${TESSARYN_BOOTSTRAP_ADMIN_EMAIL:-}" ]; then
        quoted TESSARYN_BOOTSTRAP_ADMIN_EMAIL "$TESSARYN_BOOTSTRAP_ADMIN_EMAIL"
        quoted TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64 "${TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64:-}"
        if [ -n "${TESSARYN_BOOTSTRAP_ADMIN_USERNAME:-}" ]; then
          quoted TESSARYN_BOOTSTRAP_ADMIN_USERNAME "$TESSARYN_BOOTSTRAP_ADMIN_USERNAME"
        fi
      fi
    fi
  } >>"$ENV_FILE"
else
  chown root:root "$ENV_FILE"
  chmod 0600 "$ENV_FILE"
  grep -q '^TESSARYN_FRONTEND_PORT=' "$ENV_FILE" || echo "TESSARYN_FRONTEND_PORT=$FRONTEND_PORT" >>"$ENV_FILE"
  grep -q '^COMPOSE_PROJECT_NAME=' "$ENV_FILE" || echo "COMPOSE_PROJECT_NAME=$project_name" >>"$ENV_FILE"
  if [ -n "$PUBLIC_URL" ] && ! grep -q '^APP_PUBLIC_URL=' "$ENV_FILE"; then
    quoted APP_PUBLIC_URL "$PUBLIC_URL" >>"$ENV_FILE"
  fi
fi
# The build context is the install directory: settings, data and rollback archives stay out of it.
printf '%s\n' .env data/ .tessaryn-rollback/ >"$INSTALL_DIR/.dockerignore"
chmod 0644 "$INSTALL_DIR/.dockerignore"

step 8 "Building and starting the stack"
compose up -d --build
echo "[tessaryn-install] Tessaryn is starting on port $(grep '^TESSARYN_FRONTEND_PORT=' "$ENV_FILE" | tail -n1 | cut -d= -f2)."
