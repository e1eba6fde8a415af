#!/usr/bin/env bash
# Starts the backend of the server edition inside its container: every folder of its state under
# /data, the product version from the VERSION beside the program.
set -euo pipefail

PROGRAM="${TESSARYN_BACKEND_PROGRAM:-/app/bin/tessaryn-backend}"
VERSION_FILE="${TESSARYN_VERSION_FILE:-$(dirname "$PROGRAM")/VERSION}"
DATA="${TESSARYN_DATA_ROOT:-/data}"

mkdir -p "$DATA/data" "$DATA/deploy_data" "$DATA/logs" "$DATA/storage"
export TESSARYN_DATA_DIR="$DATA/data"
export TESSARYN_SETTINGS_DIR="$DATA/data"
export TESSARYN_APP_SUPPORT_DIR="$DATA/data"
export TESSARYN_DEPLOY_DATA_DIR="$DATA/deploy_data"
export TESSARYN_LOG_DIR="$DATA/logs"
export ZOM_DEFAULT_STORAGE_BASE="$DATA/storage"
export TESSARYN_MODE="${TESSARYN_MODE:-self-host}"
if [ -z "${TESSARYN_APP_VERSION:-}" ] && [ -f "$VERSION_FILE" ]; then
  TESSARYN_APP_VERSION="$(head -n1 "$VERSION_FILE" | tr -d '\r' | xargs)"
  export TESSARYN_APP_VERSION
fi
# ZOM_DB_PATH beats ZOM_DB_URI: set only for SQLite.
case "$(printf '%s' "${ZOM_DB_TYPE:-sqlite}" | tr 'A-Z' 'a-z')" in
  '' | sqlite) export ZOM_DB_PATH="${ZOM_DB_PATH:-$DATA/data/tessaryn.db}" ;;
  *) unset ZOM_DB_PATH ;;
esac

# Self-host mode listens on every address of the container.
exec "$PROGRAM" --port "${TESSARYN_BACKEND_PORT:-8000}"
