#!/usr/bin/env python3
"""The comparison peer of bench/routes.py: an ASGI app (FastAPI under uvicorn) doing the work of the
backend's /health and /auth/me on a copy of its database.

  GET /health   SELECT 1, and the same JSON object as the backend's
  GET /auth/me  verifies the bearer token (HS256), the same four reads (account and organisation for
                the token, account and organisation for the answer), signs a fresh token, and answers
                the same JSON object

  bench/asgi_peer.py <database file> <port> <signing secret>

Needs Debian's python3-fastapi, python3-uvicorn and python3-jwt (scripts/install-deps.sh --with-tests).
"""
import datetime
import json
import sqlite3
import sys
import threading
import time

import jwt
import uvicorn
from fastapi import FastAPI, Header, HTTPException

DATABASE, PORT, SECRET = sys.argv[1], int(sys.argv[2]), sys.argv[3]
USER = "SELECT * FROM users WHERE id = :id"
ORG = "SELECT org_id FROM organization_members WHERE user_id = :u AND deleted_at IS NULL ORDER BY created_at, id"

app = FastAPI()
local = threading.local()


def db():
    """One connection per thread, as a pooled driver would hand out."""
    if not hasattr(local, "conn"):
        local.conn = sqlite3.connect(DATABASE, check_same_thread=False)
        local.conn.row_factory = sqlite3.Row
        local.conn.execute("PRAGMA journal_mode=WAL")
    return local.conn


def account_and_org(conn, user_id):
    row = conn.execute(USER, {"id": user_id}).fetchone()
    if row is None:
        raise HTTPException(401, "Invalid authentication credentials")
    org = conn.execute(ORG, {"u": user_id}).fetchone()
    return dict(row), (org["org_id"] if org else None)


@app.get("/health")
def health():
    db().execute("SELECT 1").fetchall()
    return {"status": "healthy", "database": "healthy",
            "timestamp": datetime.datetime.now().isoformat(), "version": "bench", "build_id": None,
            "migration_mode": "legacy", "migration_status": "ok", "migrations_ready": True,
            "sqlite_path": DATABASE}


@app.get("/auth/me")
def me(authorization: str = Header(default="")):
    token = authorization[7:] if authorization.startswith("Bearer ") else ""
    try:
        claims = jwt.decode(token, SECRET, algorithms=["HS256"])
    except jwt.PyJWTError:
        raise HTTPException(401, "Invalid authentication credentials")
    conn = db()
    account, org = account_and_org(conn, claims["user_id"])  # who calls
    if account["username"] != claims["sub"] or account.get("token_version") != claims.get("ver"):
        raise HTTPException(401, "Invalid authentication credentials")
    account, org = account_and_org(conn, account["id"])  # the profile answered
    meta = json.loads(account.get("user_metadata") or "{}")
    now = int(time.time())
    fresh = jwt.encode({"sub": account["username"], "user_id": account["id"], "org_id": org,
                        "role": claims.get("role"), "permissions": claims.get("permissions"),
                        "ver": account.get("token_version"), "exp": now + 1800, "iat": now, "type": "access"},
                       SECRET, algorithm="HS256")
    name = meta.get("name") or account["username"]
    user = {"id": account["username"], "username": account["username"], "email": account.get("email"),
            "name": name, "avatar_url": None, "fallback_display_name": name, "fallback_avatar_url": None,
            "custom_display_name": None, "custom_avatar_url": None, "role": meta.get("role", "technician"),
            "is_admin": bool(account.get("is_admin"))}
    return {"success": True, "access_token": fresh, "token_type": "bearer", "expires_in": 1800, "user": user,
            "message": None}


if __name__ == "__main__":
    uvicorn.run(app, host="127.0.0.1", port=PORT, log_level="warning", access_log=False)
