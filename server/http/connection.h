// The server's own loop over one client connection.
//
// The HTTP library keeps every connection open for a next request, even when a request's body was
// left unread (refused before reading, or cut off at the size cap); it would then read the rest of
// that body as further requests. This server runs the loop itself so that such a connection ends
// after its answer: the answer says "Connection: close", the server stops sending, drops what the
// client still sends for a moment (so closing does not reset the connection before the client has
// read the answer), and closes.
#pragma once

#include <httplib.h>

namespace zom::http {

class HttpServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits for the next request on a kept-alive connection; false on timeout, error or server stop.
  bool wait_for_request(socket_t sock) const;
};

// Ends the connection that carries `req` after its answer. Called on the worker serving the request.
void close_connection_after_answer(const httplib::Request& req);

}  // namespace zom::http
