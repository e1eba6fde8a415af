// The server's own handling of client connections over the HTTP library's request parser.
//
// Workers serve requests, not connections. A connection waits for its next request head in one
// watcher thread (epoll): only once the whole head has arrived does a worker take it, parse and answer
// the request, and hand the connection back. A client that sends its head slowly, or keeps an idle
// connection open, therefore holds no worker, and the head must arrive within a total deadline.
// Connections per client address are capped; one beyond the cap is answered 503 at once and closed.
//
// A connection just answered is likely to send its next request soon. It waits for it a few
// milliseconds in one of a few event loops (two a CPU), each run by one worker at a time, which serves
// every whole request that arrives on its connections itself: under load a worker goes from one
// connection's request to the next without sleeping. A request that takes a loop's worker longer than
// a moment (a slow query, an event stream) hands the loop to another worker, so the loop's other
// connections are not held up behind it; a connection quiet for those milliseconds goes back to the
// watcher.
//
// A request's body is read by the watcher too, as far as a small buffer takes it (kWatcherBodyBytes):
// a request whose body is whole by then goes to a worker with nothing left to wait for. A larger body
// (or one the client sends only after an interim answer) needs a worker to read it, and such bodies
// hold at most ServingLimits::body_workers of them: the others wait in the watcher, unread, for one of
// those places. Every body must be whole within ServingLimits::body_deadline of its head, and, once a
// grace period has passed, keep up a minimum rate while it is read.
//
// The HTTP library would also keep a connection open after a request whose body was left unread
// (refused before reading, or cut off at the size cap), and read the rest of that body as further
// requests. Such a connection ends after its answer instead: the answer says "Connection: close", the
// server stops sending, drops what the client still sends for a moment (so closing does not reset
// the connection before the client has read the answer), and closes.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>

namespace zom::http {

struct ServingLimits {
  // Most requests served at once (worker threads, started on demand).
  size_t workers = 64;
  // Most connections open at once from one client address; further ones are answered 503.
  size_t connections_per_client = 128;
  // Peers the cap does not apply to (a reverse proxy carries many clients); none when empty.
  std::function<bool(const std::string& ip)> uncapped_peer;
  // The request line and headers must arrive within this time, counted from the first wait.
  std::chrono::milliseconds head_deadline{10000};
  // A request's body must have arrived within this time after its head.
  std::chrono::milliseconds body_deadline{120000};
  // Workers that may wait for the rest of a body at once; 0: a quarter of `workers` (one at least).
  size_t body_workers = 0;
  // Event loops for the connections just answered; 0: two a CPU.
  size_t event_loops = 0;
};

// The event loops a server keeps when ServingLimits::event_loops is 0: two a CPU.
size_t default_event_loops();

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(ServingLimits limits);
  ~HttpServer() override;

 private:
  class Connections;
  bool process_and_close_socket(socket_t sock) override;

  std::unique_ptr<Connections> connections_;
};

// Ends the connection that carries `req` after its answer. Called on the worker serving the request.
void close_connection_after_answer(const httplib::Request& req);

}  // namespace zom::http
