# The built backend for the Python benchmarks: started on a temporary folder, and a keep-alive client.
"""Starts bin/tessaryn-backend with all its state in one folder and stops it again.

    with bench_backend.Backend(binary, tmp) as backend:
        token, user_id = backend.sign_in("someone@example.com")
        data = backend.call("GET", "/workspace/tasks", token=token)

The folder gets home/, cwd/ (the backend's working folder), data/ and the log backend.log; the rest
(logs, deploy data, settings, storage, ...) lies below it too. `config` is the config.yaml written
there: the default below, a dict of sections to render instead, text written as is, or None for the
config beside the program; `config_keys` (section -> key -> value) adds to or replaces keys of a dict
config. `env` adds to the backend's environment (a value of None removes the name). The backend runs
in its own session; leaving the block ends that process group.
"""
import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import time

PASSWORD = "Correct-Horse-42-battery"

# Section -> key -> value; each value is written as JSON, which YAML reads as it is.
DEFAULT_CONFIG = {
    "platform": {"timezone": "UTC"},
    "database": {"type": "sqlite", "uri": "sqlite:///./data/tessaryn.db"},
    "auth": {"secret_key": "0123456789abcdef0123456789abcdef", "algorithm": "HS256"},
    "roles": {"admin": {"can_query": True, "can_execute": True, "can_manage_users": True},
              "agent": {"can_query": True, "can_execute": True, "can_manage_users": False}},
    # Benchmarks sign in far more often than a person: past the per-address throttle, which they do not measure.
    "server": {"host": "127.0.0.1", "sign_in_attempts_per_minute": 1000000},
}


def free_port():
    """A loopback TCP port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    """A process's resident memory (VmRSS) in MB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def config_text(sections):
    lines = []
    for section, keys in sections.items():
        lines.append(f"{section}:")
        lines += [f"  {key}: {json.dumps(value)}" for key, value in keys.items()]
    return "\n".join(lines) + "\n"


class Client:
    """One keep-alive connection to the backend."""

    def __init__(self, port, timeout=60):
        self.port = port
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)

    def request(self, method, path, body=None, token=None):
        """Returns (status, body bytes, milliseconds from sending to the last byte). A body that is not
        bytes is sent as JSON; either way it is encoded before the clock starts."""
        headers = {"Content-Type": "application/json"} if body is not None else {}
        if token:
            headers["Authorization"] = "Bearer " + token
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        t = time.monotonic()
        self.conn.request(method, path, body=body, headers=headers)
        r = self.conn.getresponse()
        data = r.read()
        return r.status, data, (time.monotonic() - t) * 1000

    def timed_call(self, method, path, body=None, token=None, status=200):
        """(body, milliseconds); ends the benchmark when the answer's status is not `status`."""
        got, data, ms = self.request(method, path, body, token)
        if got != status:
            sys.exit(f"{method} {path} -> {got}: {data[:300]!r}")
        return data, ms

    def call(self, method, path, body=None, token=None, status=200):
        """The answer's body; ends the benchmark when its status is not `status`."""
        return self.timed_call(method, path, body, token, status)[0]

    def sign_in(self, email, password=PASSWORD):
        """Signs a new account up and in: (access token, user id)."""
        self.call("POST", "/auth/signup", {"email": email, "password": password})
        login = self.call("POST", "/auth/login", {"identifier": email, "password": password})
        token = json.loads(login)["access_token"]
        claims = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
        return token, claims["user_id"]


class Backend(Client):
    """The started backend (pid, port, folder) and a client already connected to it."""

    def __init__(self, binary, folder, port=None, config=DEFAULT_CONFIG, config_keys=None, env=None, timeout=60,
                 start_seconds=30):
        super().__init__(port or free_port(), timeout)
        self.binary, self.folder, self.start_seconds = binary, folder, start_seconds
        for d in ("home", "cwd", "data"):
            os.makedirs(f"{folder}/{d}", exist_ok=True)
        self.env = dict(os.environ, TESSARYN_BACKEND_PORT=str(self.port), ZOM_DB_PATH=f"{folder}/data/tessaryn.db",
                        TESSARYN_LOG_DIR=f"{folder}/logs", TESSARYN_DATA_DIR=f"{folder}/data",
                        TESSARYN_DEPLOY_DATA_DIR=f"{folder}/deploy_data",
                        TESSARYN_APP_SUPPORT_DIR=f"{folder}/app_support", TESSARYN_SETTINGS_DIR=f"{folder}/settings",
                        ZOM_DEFAULT_STORAGE_BASE=f"{folder}/storage", HOME=f"{folder}/home")
        if config_keys:
            config = {section: {**config.get(section, {}), **config_keys.get(section, {})}
                      for section in {**config, **config_keys}}
        if config is not None:
            with open(f"{folder}/config.yaml", "w") as f:
                f.write(config if isinstance(config, str) else config_text(config))
            self.env["ZOM_CONFIG_PATH"] = f"{folder}/config.yaml"
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid

    def rss_mb(self):
        """The backend's resident memory (VmRSS) in MB."""
        return rss_mb(self.pid)

    def __enter__(self):
        self.log = f"{self.folder}/backend.log"
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen([self.binary], env=self.env, cwd=f"{self.folder}/cwd", stdout=out, stderr=out,
                                         start_new_session=True)
        try:
            self.wait_healthy()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def wait_healthy(self):
        """Asks /health on the client's own connection until it answers 200, so that the connection
        is open before the first measured request."""
        deadline = time.monotonic() + self.start_seconds
        while True:
            if self.proc.poll() is not None:
                self.fail(f"backend exited with {self.proc.returncode}")
            try:
                if self.request("GET", "/health")[0] == 200:
                    return
            except (OSError, http.client.HTTPException):
                pass
            self.conn.close()
            if time.monotonic() > deadline:
                self.fail(f"backend not healthy after {self.start_seconds} s")
            time.sleep(0.05)

    def fail(self, why):
        with open(self.log, "rb") as f:
            tail = f.read()[-3000:].decode(errors="replace")
        sys.exit(f"{why}; the end of its log:\n{tail}")

    def stop(self):
        """Ends the backend's own process group: TERM, then KILL after 10 s."""
        self.conn.close()
        if self.proc is None or self.proc.poll() is not None:
            return
        os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

