#!/usr/bin/env python3
"""A stand-in for a local model server, for tests: answers POST /api/chat.

Usage: model_server.py PORT SCRIPT_JSON LOG_FILE

The script file is read again for every request, so a test may rewrite it between requests:
  {"rules": [{"match": "substring of the user message", "reply": "text", "status": 200, "delay": 0.0}],
   "default": {"reply": "text", "status": 200, "delay": 0.0}}
The first rule whose "match" occurs in the last user message answers; else "default". A status other
than 200 answers {"error": reply}. "delay" (seconds) waits before answering. Every request body is
appended to LOG_FILE as one line. With "stream" true the reply comes as NDJSON chunks, one per word.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, SCRIPT, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3]
LOG_LOCK = threading.Lock()


def load_script():
    try:
        with open(SCRIPT, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def choose(script, user_message):
    for rule in script.get("rules", []):
        if rule.get("match", "") in user_message:
            return rule
    return script.get("default", {"reply": "", "status": 200})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with LOG_LOCK, open(LOG, "a", encoding="utf-8") as f:
            f.write(raw.decode("utf-8", "replace").replace("\n", "\\n") + "\n")
        if self.path != "/api/chat":
            return self.answer(404, json.dumps({"error": "not found"}))
        try:
            request = json.loads(raw)
        except ValueError:
            return self.answer(400, json.dumps({"error": "bad json"}))
        messages = [m for m in request.get("messages", []) if m.get("role") == "user"]
        user_message = messages[-1].get("content", "") if messages else ""
        rule = choose(load_script(), user_message)
        time.sleep(float(rule.get("delay", 0)))
        status = int(rule.get("status", 200))
        reply = rule.get("reply", "")
        model = request.get("model", "")
        if status != 200:
            return self.answer(status, json.dumps({"error": reply}))
        if request.get("stream", True):
            words = reply.split(" ")
            lines = [json.dumps({"model": model, "message": {"role": "assistant", "content": w + " "}, "done": False})
                     for w in words]
            lines.append(json.dumps({"model": model, "message": {"role": "assistant", "content": ""}, "done": True}))
            return self.answer(200, "\n".join(lines) + "\n", "application/x-ndjson")
        return self.answer(200, json.dumps({"model": model, "message": {"role": "assistant", "content": reply},
                                            "done": True}))


if __name__ == "__main__":
    ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
