#!/usr/bin/env bash
# `docker` first on PATH for the stack test: Debian 12 has no compose v2 plugin, so `docker compose …`
# goes to docker-compose 1.29 and everything else to the engine's own client (Debian's, which builds
# with BuildKit without the buildx plugin).
if [ "${1:-}" = compose ]; then
  shift
  exec docker-compose "$@"
fi
exec /usr/bin/docker "$@"
