#include "http/app.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/connection.h"
#include "http/error_bodies.h"
#include "http/form_data.h"
#include "http/http_error.h"
#include "http/pending_body.h"

namespace zom::http {

namespace {

auto& http_log() { return log::named<"zom.http">(); }

bool is_state_changing(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

constexpr const char* kBodyTooLarge = "Request body too large";
// Files are sent in pieces of this size.
constexpr size_t kFilePieceBytes = 64 * 1024;
// The JSON library's out_of_range id for a number it cannot hold ("1e400").
constexpr int kJsonNumberOverflow = 406;

bool is_multipart_type(const Request& req) {
  auto type = req.header("Content-Type");
  return type && str::starts_with(str::lower(str::trim(*type)), "multipart/form-data");
}

// The HTTP library compresses answers on the fly as the request's Accept-Encoding allows, Brotli
// first, at its strongest setting: seconds and megabytes of work per large answer. Only gzip is left
// to it, and nothing for an answer that carries its own encoding (precompressed files). The request
// object is the library's own, modifiable one; only handlers see it const.
void choose_library_compression(const httplib::Request& req, const Response& res) {
  auto& headers = const_cast<httplib::Request&>(req).headers;
  auto it = headers.find("Accept-Encoding");
  if (it == headers.end()) return;
  bool gzip = res.header("Content-Encoding").empty() && accepts_encoding(it->second, "gzip");
  headers.erase("Accept-Encoding");
  if (gzip) headers.emplace("Accept-Encoding", "gzip");
}

bool has_body(const httplib::Request& r) {
  return r.has_header("Transfer-Encoding") || r.get_header_value<uint64_t>("Content-Length") > 0;
}

// A request body on the connection, read through the HTTP library's content reader (none: the body
// is not read at all).
class ConnectionBody final : public PendingBody {
 public:
  ConnectionBody(const httplib::Request& req, const httplib::ContentReader* reader) : req_(req), reader_(reader) {}

  std::optional<uint64_t> declared_length() const override {
    if (!req_.has_header("Content-Length")) return std::nullopt;
    return req_.get_header_value<uint64_t>("Content-Length");
  }

  bool announced() const override { return has_body(req_); }

  // The library takes a length of "-1" or "abc" for a number (a huge one, or 0) and would frame the
  // body by it; such a request is refused before anything is read.
  std::optional<std::string> framing_error() const override {
    size_t lengths = req_.get_header_value_count("Content-Length");
    if (lengths == 0) return std::nullopt;
    if (req_.has_header("Transfer-Encoding")) return "Content-Length and Transfer-Encoding together";
    const std::string& v = req_.get_header_value("Content-Length");
    bool number =
        !v.empty() && v.size() <= 19 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (lengths > 1 || !number) return "Invalid Content-Length header";
    return std::nullopt;
  }

  bool multipart() const override { return req_.is_multipart_form_data(); }

  bool read(const BodySink& sink) override {
    if (multipart()) return false;  // the library reads such a body only part by part
    return read_with([&] { return (*reader_)(sink); });
  }

  bool read_parts(const PartStart& part, const BodySink& sink) override {
    if (!multipart()) return false;
    return read_with([&] {
      return (*reader_)([&](const httplib::MultipartFormData& f) { return part(f.name, f.filename, f.content_type); },
                        sink);
    });
  }

  // Whether some of the body is still on the connection.
  bool left_unread() const { return has_body(req_) && !complete_; }

 private:
  bool chunked() const { return str::iequals(req_.get_header_value("Transfer-Encoding"), "chunked"); }

  template <class Read>
  bool read_with(const Read& library_read) {
    if (!reader_) return false;
    // Without a length or chunked framing the library would read until the client closes; such a
    // body (another transfer coding, say) is not read at all.
    if (!chunked() && !declared_length()) return !req_.has_header("Transfer-Encoding");
    if (req_.method == "DELETE" && !declared_length()) return true;  // the library reads none of it: left unread
    complete_ = library_read();
    return complete_;
  }

  const httplib::Request& req_;
  const httplib::ContentReader* reader_;
  bool complete_ = false;
};

}  // namespace

App::App() = default;
App::~App() { stop(); }

Response App::dispatch(Request& req, Match& m, PendingBody* pending) const {
  if (pending) {
    if (auto why = pending->framing_error()) return error_response(400, *why, req.path);
  }
  // Two Host headers name two sites: whichever one a check reads, another part could read the other.
  size_t hosts = 0;
  for (const auto& [k, v] : req.headers) hosts += str::iequals(k, "Host") ? 1 : 0;
  if (hosts > 1) return error_response(400, "Invalid host header: more than one Host header", req.path);
  // A local backend serves this machine only: the peer must be loopback (a server switched to local
  // mode at run time still listens on every interface), and the Host a loopback name (DNS rebinding).
  if (loopback_only_ && loopback_only_()) {
    if (!is_loopback_address(req.peer_address()))
      return error_response(403, "Local mode accepts connections from this machine only", req.path);
    auto host = req.header("Host");
    if (!host || !is_loopback_host(*host)) return error_response(400, "Invalid host header", req.path);
  }
  // A page of another origin may call the routes that take a team pairing token, with that token only.
  auto origin = req.header("Origin");
  bool foreign = cors_.enabled && origin && *origin != "null" && !cors_.origin_allowed(*origin);
  if (foreign && req.method == "OPTIONS") {
    if (auto asked = req.header("Access-Control-Request-Method")) {
      Match target = router_.match(str::upper(*asked), req.path);
      if (target.kind == Match::Found && target.route->takes_pairing_token) return pairing_preflight(req, *origin);
    }
  }
  if (foreign && m.kind == Match::Found && m.route->takes_pairing_token) {
    admit_foreign_pairing_call(req);
  } else {
    if (auto pre = cors_preflight(cors_, req)) return *pre;
    // A state-changing request from a page of a foreign origin is refused; "null" is no origin of ours.
    if (is_state_changing(req.method) && origin && !cors_.origin_allowed(*origin))
      return error_response(403, "Origin not allowed", req.path);
  }
  if (m.kind == Match::NotFound) return detail_error(404, "Not Found");
  if (m.kind == Match::MethodNotAllowed) return detail_error(405, "Method Not Allowed");
  req.route = m.route;
  req.params = std::move(m.params);
  bool in_handler = false;
  try {
    take_body(req, pending);
    if (m.route->access != Scope::Open) {
      if (!access_guard_) throw std::logic_error("No access guard for a route that declares a scope");
      access_guard_(req, *m.route);
    }
    in_handler = true;
    Response res = m.route->handler(req);
    return res;
  } catch (const ValidationError& e) {
    return error_response(422, "Validation failed", req.path, &e.field_errors());
  } catch (const Refusal& e) {
    // A refusal that names its envelope is answered in it, whatever the route declares.
    return refusal(in_handler ? e.envelope() : Envelope::Frame, e, req.path);
  } catch (const HttpError& e) {
    // The body and the guard are the frame's; what the handler refuses, the route's envelope.
    return refusal(in_handler ? m.route->envelope_for(e.code()) : Envelope::Frame, e, req.path);
  } catch (const json::parse_error&) {
    // JSON text from the request that a handler parsed on its own.
    return error_response(400, "Invalid JSON", req.path);
  } catch (const json::out_of_range& e) {
    if (e.id != kJsonNumberOverflow) throw;
    return error_response(400, "Invalid JSON", req.path);
  }
}

void App::take_body(Request& req, PendingBody* pending) const {
  const Route& route = *req.route;
  size_t cap = std::min(route.body_limit.value_or(max_body_bytes_),
                        route.body_ceiling.value_or(std::numeric_limits<size_t>::max()));
  bool multipart_body =
      pending ? pending->multipart() || is_multipart_type(req) : is_multipart_type(req) && !req.body.empty();
  if (route.form_parts.empty() && multipart_body)
    throw HttpError(415, "This route does not take multipart/form-data bodies");
  if (route.body_schema && route.form_parts.empty())
    require_json_content_type(req, pending ? pending->announced() : !req.body.empty());
  if (!pending) {
    if (req.body.size() > cap) throw HttpError(413, kBodyTooLarge);
    // Parts are read from the connection only; an in-process caller puts them in req.files/form_values.
    if (!route.form_parts.empty()) FormReader(route.form_parts, {}, cap).finish(req, true);
    return;
  }
  // A declared length over the cap is refused before a byte is read; without one (chunked), reading
  // stops once the cap is passed.
  if (auto n = pending->declared_length(); n && *n > cap) throw HttpError(413, kBodyTooLarge);
  if (!route.form_parts.empty() && pending->multipart()) {
    FormReader form(route.form_parts, upload_parent(), cap);
    bool complete = pending->read_parts([&](const std::string& name, const std::string& filename,
                                            const std::string& type) { return form.begin_part(name, filename, type); },
                                        [&](const char* data, size_t size) { return form.data(data, size); });
    if (form.over_cap()) throw HttpError(413, kBodyTooLarge);
    form.finish(req, complete);
    return;
  }
  std::string body;
  if (auto n = pending->declared_length()) body.reserve(*n);
  bool over_cap = false;
  bool complete = pending->read([&](const char* data, size_t size) {
    if (size > cap - body.size()) {
      over_cap = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (over_cap) throw HttpError(413, kBodyTooLarge);
  if (!complete) throw HttpError(400, "The request body could not be read");
  if (!route.form_parts.empty()) {
    if (!body.empty()) throw HttpError(415, "Expected a multipart/form-data body");
    FormReader(route.form_parts, {}, cap).finish(req, true);  // no parts at all
  }
  req.body = std::move(body);
}

std::filesystem::path App::upload_parent() const {
  return upload_dir_.empty() ? std::filesystem::temp_directory_path() : upload_dir_;
}

Response App::handle(Request& req) const { return handle(req, nullptr); }

Response App::handle(Request& req, PendingBody* pending) const {
  auto started = std::chrono::steady_clock::now();
  // The route is matched first: whether its body carries secrets is part of the request log line.
  Match m = router_.match(req.method, req.path);
  bool secret_body = m.kind == Match::Found && m.route->carries_secrets;
  // Credentials in the path (a feed token) never reach the log.
  std::string logged = m.kind == Match::Found ? m.route->loggable_path(req.path) : router_.loggable_path(req.path);
  if (!req.query_string.empty()) logged += "?" + req.query_string;
  auto fields = redact::safe_request_log_fields(req.method, logged, req.client, secret_body);
  http_log()->info("HTTP {} {} from {} (sensitive={})", fields.method, fields.path, fields.client, fields.sensitive);
  auto elapsed_ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  };
  Response res;
  try {
    res = dispatch(req, m, pending);
  } catch (const std::exception& e) {
    std::string safe = redact::safe_error_message(e);
    http_log()->error("HTTP {} {} failed in {:.2f} ms: {}", fields.method, fields.path, elapsed_ms(), safe);
    log::get("zom.errors")->error("Unhandled exception: {}", safe);
    res = error_response(500, "Internal server error", req.path);
  } catch (...) {
    http_log()->error("HTTP {} {} failed in {:.2f} ms: {}", fields.method, fields.path, elapsed_ms(), "unknown error");
    res = error_response(500, "Internal server error", req.path);
  }
  cors_decorate(cors_, req, res);
  if (is_foreign_pairing_call(req)) pairing_decorate(req, res);
  http_log()->info("HTTP {} {} -> {} ({:.2f} ms)", fields.method, fields.path, res.status, elapsed_ms());
  return res;
}

void App::setup_server(int worker_threads) {
  ServingLimits limits;
  // Worker threads start on demand up to this: a handful at first, more as requests and streams need them.
  limits.workers = worker_threads > 0 ? static_cast<size_t>(worker_threads) : 64;
  limits.connections_per_client = max_connections_per_client_;
  limits.head_deadline = head_deadline_;
  limits.body_deadline = body_deadline_;
  if (!trusted_proxies_.empty())
    limits.uncapped_peer = [proxies = trusted_proxies_](const std::string& ip) { return proxies.contains(ip); };
  server_ = std::make_unique<HttpServer>(limits);
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(5);
  // Answers go out in more than one write; without this, delayed ACKs hold each one back ~40 ms.
  server_->set_tcp_nodelay(true);
  // Bodies are read by the pipeline once the route is known (its cap, its parts); the library's own
  // cap would answer without the pipeline.
  auto handler = [this](const httplib::Request& hreq, httplib::Response& hres) { respond(hreq, hres, nullptr); };
  auto with_body = [this](const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader& reader) {
    ConnectionBody body(hreq, &reader);
    respond(hreq, hres, &body);
    if (body.left_unread()) close_connection_after_answer(hreq);
  };
  // The library reads GET, HEAD and OPTIONS bodies whole into memory before any handler runs. Such a
  // body is not read at all: the request is answered without it and the connection ends after the answer.
  // A body that cannot be framed is refused the same way, whatever the method.
  server_->set_pre_routing_handler([this](const httplib::Request& hreq, httplib::Response& hres) {
    ConnectionBody unread(hreq, nullptr);
    if (unread.framing_error()) {
      respond(hreq, hres, &unread);
      close_connection_after_answer(hreq);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (is_state_changing(hreq.method) || !has_body(hreq)) return httplib::Server::HandlerResponse::Unhandled;
    respond(hreq, hres, nullptr);
    close_connection_after_answer(hreq);
    return httplib::Server::HandlerResponse::Handled;
  });
  for (const char* pattern : {".*"}) {
    server_->Get(pattern, handler);
    server_->Post(pattern, with_body);
    server_->Put(pattern, with_body);
    server_->Patch(pattern, with_body);
    server_->Delete(pattern, with_body);
    server_->Options(pattern, handler);
  }
}

Response App::call(const LocalCall& call) const {
  Request req;
  req.method = call.method;
  std::string_view target = call.target;
  size_t q = target.find('?');
  req.path = httplib::detail::decode_url(std::string(target.substr(0, q)), false);
  if (q != std::string_view::npos) {
    req.query_string = std::string(target.substr(q + 1));
    httplib::Params params;
    httplib::detail::parse_query_text(req.query_string, params);
    for (const auto& [k, v] : params) req.query.emplace(k, v);
  }
  req.client = "127.0.0.1";
  req.body = call.body;
  req.headers = call.headers;
  if (!req.header("Host")) req.headers.emplace_back("Host", "127.0.0.1");
  if (!req.body.empty() && !req.header("Content-Type")) req.headers.emplace_back("Content-Type", "application/json");
  return handle(req);
}

void App::respond(const httplib::Request& hreq, httplib::Response& hres, PendingBody* body) const {
  {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    auto q = hreq.target.find('?');
    if (q != std::string::npos) req.query_string = hreq.target.substr(q + 1);
    req.client = hreq.remote_addr;
    req.peer = hreq.remote_addr;
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    if (trusted_proxies_.contains(req.peer)) {
      req.via_trusted_proxy = true;
      if (auto forwarded = req.header("X-Forwarded-For"))
        req.client = trusted_proxies_.client_behind(req.peer, *forwarded);
    }
    for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
    Response res = handle(req, body);
    hres.status = res.status;
    for (const auto& [k, v] : res.headers) hres.set_header(k, v);
    choose_library_compression(hreq, res);
    if (res.stream) {
      auto producer = std::make_shared<StreamProducer>(std::move(res.stream));
      hres.set_chunked_content_provider(res.content_type, [producer](size_t, httplib::DataSink& sink) {
        (*producer)(
            [&sink](const std::string& chunk) { return sink.is_writable() && sink.write(chunk.data(), chunk.size()); });
        sink.done();
        return true;
      });
    } else if (res.file && res.file->size() > 0) {
      // Read a piece at a time as the connection takes it; the file (and its clean-up) goes with the
      // library's answer, after the last byte or when the client has gone.
      auto file = std::move(res.file);
      hres.set_content_provider(static_cast<size_t>(file->size()), res.content_type,
                                [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                  thread_local std::string piece;
                                  if (!file->read(offset, std::min<size_t>(length, kFilePieceBytes), piece))
                                    return false;
                                  return sink.write(piece.data(), piece.size());
                                });
    } else if (res.file) {
      hres.set_content(std::string(), res.content_type);
    } else if (res.shared_body && !res.shared_body->empty()) {
      auto data = std::move(res.shared_body);
      hres.set_content_provider(data->size(), res.content_type,
                                [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                  return sink.write(data->data() + offset, std::min(length, data->size() - offset));
                                });
    } else if (!res.content_type.empty()) {
      hres.set_content(std::move(res.body), res.content_type);
    } else if (!res.body.empty()) {
      hres.body = std::move(res.body);
    }
  }
}

namespace {

// The HTTP library listens with a backlog of 5, so a burst of new connections overflows the queue
// and the kernel drops SYNs (the client retries after a second). Listening again on the same socket
// only raises the backlog; the socket is found by its local port.
void raise_listen_backlog(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage addr{};
    socklen_t alen = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
    int local = 0;
    if (addr.ss_family == AF_INET) local = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    else if (addr.ss_family == AF_INET6) local = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    if (local == port) ::listen(fd, SOMAXCONN);
  }
}

}  // namespace

int App::bind(const std::string& host, int port, int worker_threads) {
  setup_server(worker_threads);
  // The library's default also sets SO_REUSEPORT, which lets a second backend bind a busy port and
  // take half of its connections. SO_REUSEADDR alone still allows a quick restart on the same port.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  int bound = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound > 0) raise_listen_backlog(bound);
  return bound;
}

bool App::serve() { return server_ && server_->listen_after_bind(); }

bool App::listen(const std::string& host, int port, int worker_threads) {
  if (bind(host, port, worker_threads) < 0) return false;
  return serve();
}

void App::stop() {
  if (server_) server_->stop();
}

bool App::running() const { return server_ && server_->is_running(); }

}  // namespace zom::http
