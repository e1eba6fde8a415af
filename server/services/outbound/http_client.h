// The one outbound HTTP client of the backend (libcurl): http and https only (TLS verified), redirects
// followed only when the caller asks (at most 5), one time limit for the whole exchange and a cap on
// the answer's size. Failures come back as values,
// told apart so that a caller can fall back or explain.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zom::outbound {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Everything from resolving the name to the last byte of the answer.
  std::chrono::milliseconds timeout{30000};
  // Answers larger than this end the exchange with Failure::TooLarge.
  size_t max_answer_bytes = 8 * 1024 * 1024;
  // Redirects to follow (http and https targets only), at most kMaxRedirects; 0: a redirect is the answer.
  int max_redirects = 0;
  // When set, the exchange ends (Failure::Other, "aborted") soon after the flag turns true: a caller
  // that shuts down does not wait out the time limit.
  const std::atomic<bool>* abort = nullptr;
  // When set, the body of a 2xx answer is streamed into this file (created or replaced, 0600, a link
  // there is not followed) instead of memory, still under max_answer_bytes; the file is removed when the
  // exchange fails. Answers of other statuses stay in `body`, their first kErrorBodyBytes only.
  std::filesystem::path answer_file;
  // When set, no connection is made to a loopback, link-local or unspecified address of this machine
  // (127.0.0.0/8, ::1, 169.254.0.0/16, fe80::/10, 0.0.0.0, ::), whatever name led there: the address
  // is checked as the socket is opened, so a name that resolves anew cannot slip past.
  bool refuse_local_addresses = false;
};

inline constexpr size_t kErrorBodyBytes = 64 * 1024;

inline constexpr int kMaxRedirects = 5;

enum class Failure {
  None,      // an answer came (any status; a redirect beyond those followed is the answer)
  BadUrl,    // not an http(s) address, or one curl cannot read
  Timeout,   // the time limit passed
  Refused,   // nothing accepted the connection
  TooLarge,  // the answer passed max_answer_bytes
  Other,     // name resolution, TLS, a broken connection, ...
};

struct HttpResult {
  Failure failure = Failure::Other;
  int status = 0;                                            // 0 unless failure == None
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  // Bytes of the answer's body received (in `body`, or in the answer file).
  std::uint64_t body_bytes = 0;
  // True when the body went into HttpRequest::answer_file.
  bool in_file = false;
  // curl's text for the failure: names hosts and protocol steps; log it, never answer it.
  std::string error;
  // A connection refused by HttpRequest::refuse_local_addresses (then failure is Failure::Refused).
  bool local_address_refused = false;

  bool ok() const { return failure == Failure::None; }
  // The first header of that name (case-insensitive); empty when absent.
  std::string header(const std::string& name) const;
};

// "none", "bad_url", "timeout", "refused", "too_large", "other".
const char* failure_name(Failure f);

// A loopback, link-local or unspecified address (IPv4, IPv6 and IPv4-mapped IPv6): what
// HttpRequest::refuse_local_addresses keeps a connection from.
bool is_local_address(const ::sockaddr* address);

// Runs one exchange on the calling thread. Never throws for network failures.
HttpResult send(const HttpRequest& request);

// Certificate authorities trusted for https from now on beside the system's store, which stays as it
// is: the PEM certificates of `pem_file` (CURL_CA_BUNDLE, which the curl program reads and libcurl does
// not; start-up hands it over once). An empty name trusts nothing more. Throws std::runtime_error when
// the file holds no certificate that can be read.
void trust_added_authorities(const std::string& pem_file);
// The same, read by the first exchange that may open TLS (https, or one that may follow redirects):
// a system bundle of some 140 certificates takes tens of milliseconds to parse and about 1 MB to hold,
// which a backend that never calls out need not spend. Exchanges that start meanwhile wait for the
// reading. `on_error` gets the reason when the file cannot be used (nothing more is trusted), then.
void trust_added_authorities_on_first_use(const std::string& pem_file,
                                          std::function<void(const std::string& error)> on_error);

}  // namespace zom::outbound
