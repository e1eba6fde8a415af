#!/usr/bin/env python3
"""Tessaryn MCP proxy: MCP over standard input and output, forwarded to the Tessaryn backend.

Coding agents start this script (with the path of this very file as the only argument) and write one
JSON-RPC message per line to its standard input. Each message is posted, as received, to
http://127.0.0.1:<port>/mcp, where <port> is read again for every message from `.backend-port` beside
this script (the desktop program rewrites that file whenever it starts a backend on a new port). Each
JSON-RPC answer goes to standard output as one line; messages the backend accepts without an answer
(notifications, 202) produce nothing. When no backend answers, requests get a JSON-RPC error that tells
the agent to ask the user to open the app.

Every message is handled on a thread of its own, so a quick `ping` is never stuck behind a long tool
call; writes to standard output are serialised. Diagnostics go to standard error. The script ends when
its input ends, after the requests still in flight have been answered.

Standard library only: this file is copied into the user's application-support folder and run by
whatever python3 the machine has.
"""

import json
import os
import sys
import threading
import urllib.error
import urllib.request

PORT_FILE = ".backend-port"
# A tool call may run a deploy or a remote command: give the backend at least five minutes.
REQUEST_TIMEOUT_SECONDS = 600
NOT_RUNNING = "Tessaryn backend is not running. Open the Tessaryn app, then try again."

_HERE = os.path.dirname(os.path.abspath(__file__))
_stdout_lock = threading.Lock()
# No proxy from the environment: the backend is on this machine's loopback.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def log(text):
    try:
        sys.stderr.write("mcp_proxy: %s\n" % text)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def emit(line):
    """Writes one line to standard output; the agent reads one message per line."""
    data = line.encode("utf-8") if isinstance(line, str) else line
    with _stdout_lock:
        try:
            sys.stdout.buffer.write(data + b"\n")
            sys.stdout.buffer.flush()
        except (OSError, ValueError):
            # The agent went away; nothing left to tell it.
            pass


def backend_port():
    """The port named by `.backend-port`, or None when the file is missing, unreadable or not a port."""
    try:
        with open(os.path.join(_HERE, PORT_FILE), "r", encoding="ascii", errors="strict") as f:
            text = f.read().strip()
    except (OSError, UnicodeDecodeError):
        return None
    if text.startswith("+"):
        text = text[1:]
    if not text.isdigit() or not text.isascii():
        return None
    port = int(text)
    return port if 1 <= port <= 65535 else None


def error_answer(message_id, code, text):
    return json.dumps({"jsonrpc": "2.0", "id": message_id, "error": {"code": code, "message": text}},
                      separators=(",", ":"), ensure_ascii=False)


def request_ids(message):
    """The ids of the requests in a message (calls with `method` and `id`); notifications and
    answers to the backend's own requests have none."""
    items = message if isinstance(message, list) else [message]
    return [m["id"] for m in items if isinstance(m, dict) and "method" in m and "id" in m]


def fail(message, code, text):
    """Answers every request in the message with the error; a notification only gets a diagnostic."""
    ids = request_ids(message)
    log(text)
    if not ids:
        return
    if isinstance(message, list):
        emit("[" + ",".join(error_answer(i, code, text) for i in ids) + "]")
    else:
        emit(error_answer(ids[0], code, text))


def events_of(body):
    """The `data` payloads of an event stream, in order."""
    out, data = [], []
    for raw in body.splitlines():
        line = raw.rstrip(b"\r")
        if not line:
            if data:
                out.append(b"\n".join(data))
                data = []
        elif line.startswith(b"data:"):
            value = line[5:]
            data.append(value[1:] if value.startswith(b" ") else value)
    if data:
        out.append(b"\n".join(data))
    return out


def emit_answer(payload):
    """Writes one JSON-RPC answer as one line; a multi-line body is written again in compact form."""
    payload = payload.strip()
    if not payload:
        return True
    try:
        value = json.loads(payload)
    except ValueError:
        return False
    if b"\n" in payload or b"\r" in payload:
        payload = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    emit(payload)
    return True


def forward(raw, message):
    port = backend_port()
    if port is None:
        fail(message, -32000, NOT_RUNNING)
        return
    request = urllib.request.Request(
        "http://127.0.0.1:%d/mcp" % port,
        data=raw,
        method="POST",
        headers={"Content-Type": "application/json", "Accept": "application/json, text/event-stream"},
    )
    try:
        with _opener.open(request, timeout=REQUEST_TIMEOUT_SECONDS) as response:
            status = response.status
            content_type = response.headers.get("Content-Type", "")
            body = response.read()
    except urllib.error.HTTPError as e:
        fail(message, -32000, "Tessaryn backend answered HTTP %d" % e.code)
        return
    except (urllib.error.URLError, OSError) as e:
        reason = getattr(e, "reason", e)
        if isinstance(reason, TimeoutError) or "timed out" in str(reason):
            fail(message, -32000, "Tessaryn backend did not answer within %d seconds" % REQUEST_TIMEOUT_SECONDS)
        else:
            log("no backend at port %d (%s)" % (port, reason))
            fail(message, -32000, NOT_RUNNING)
        return
    if status == 202 or not body.strip():
        return
    if content_type.split(";")[0].strip().lower() == "text/event-stream":
        payloads = events_of(body)
    else:
        payloads = [body]
    for payload in payloads:
        if not emit_answer(payload):
            fail(message, -32603, "Tessaryn backend sent an answer that is not JSON")
            return


def handle(raw):
    try:
        message = json.loads(raw)
    except ValueError:
        log("not a JSON message: %.200r" % raw)
        emit(error_answer(None, -32700, "Parse error"))
        return
    try:
        forward(raw, message)
    except Exception as e:  # a bug here must not take the other requests down
        fail(message, -32603, "Tessaryn MCP proxy failed: %s" % type(e).__name__)


def main():
    threads = []
    stdin = sys.stdin.buffer
    for line in iter(stdin.readline, b""):
        raw = line.strip()
        if not raw:
            continue
        t = threading.Thread(target=handle, args=(raw,), daemon=True)
        t.start()
        threads.append(t)
        threads = [t for t in threads if t.is_alive()]
    for t in threads:
        t.join()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
