"""The app's HTTP server (standard library): GET /health, also under the route prefix.

The database is opened at start and kept open for the life of the process (the deploy's open-file
check looks for it among the process's files). /health answers 200
{"status": "healthy", "zom_version", "database"} while the database answers a query, else 503 with
"status" "unhealthy".
"""
import json
import os
import signal
import sqlite3
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from core import config
from core.database.schema_migrations import apply_schema_migrations


class App:
    def __init__(self, app_dir, settings=None):
        self.app_dir = os.path.abspath(app_dir)
        self.settings = settings or config.Settings(self.app_dir)
        self.version = config.version_record(self.app_dir).get("version")
        self.database_path = self.settings.database_path()
        apply_schema_migrations(self.database_path)
        self.db = sqlite3.connect(self.database_path, check_same_thread=False, isolation_level=None)
        self.lock = threading.Lock()

    def health(self):
        try:
            with self.lock:
                self.db.execute("SELECT 1 FROM zom_meta LIMIT 1").fetchall()
            database = "healthy"
        except sqlite3.Error:
            database = "unavailable"
        status = "healthy" if database == "healthy" else "unhealthy"
        return (200 if status == "healthy" else 503), {"status": status, "zom_version": self.version,
                                                        "database": database}

    def close(self):
        self.db.close()


def handler_for(app):
    prefix = app.settings.route_prefix.rstrip("/")

    class Handler(BaseHTTPRequestHandler):
        server_version = "zom"

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path in ("/health", prefix + "/health"):
                return self.answer(*app.health())
            return self.answer(404, {"detail": "Not Found"})

        def log_message(self, fmt, *args):
            print(f"{self.command} {self.path} -> {args[1] if len(args) > 1 else ''}", flush=True)

    return Handler


def serve(app_dir, host, port):
    app = App(app_dir)
    server = ThreadingHTTPServer((host, port), handler_for(app))
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print(f"zom app {app.settings.name} listening on {host}:{port}, database {app.database_path}", flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
        app.close()
