// Launchers for the compose emulator of the target host (fakes/docker): the file a test writes as
// /etc/fake-docker/<service>.sh to make a service a real process.
#pragma once

namespace testing_support {

// A web service that answers GET /health on TESSARYN_FRONTEND_PORT (8080 when unset) with the body of
// /etc/fake-docker/health.json, read afresh for every request.
inline constexpr const char* kHealthWebLauncher = R"PY(exec python3 -c '
import http.server, os
port = int(os.environ.get("TESSARYN_FRONTEND_PORT", "8080"))
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = open("/etc/fake-docker/health.json").read().encode()
        self.send_response(200 if self.path == "/health" else 404)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("0.0.0.0", port), H).serve_forever()
'
)PY";

}  // namespace testing_support
