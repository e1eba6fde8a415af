/*
 * Runs one blocking HTTP exchange through a fresh curl easy handle and turns the outcome into an
 * HttpResult. send() checks the scheme, sets the options, performs the transfer and then settles
 * status, error text and answer file. During the transfer curl calls back into on_header, on_body
 * and on_progress, which share state through a Sink and the result on send()'s stack. Added
 * certificate authorities are the only state shared between exchanges: they sit behind a mutex,
 * and each TLS-capable exchange takes its own reference to them.
 */
#include "services/outbound/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include "services/outbound/curl_library.h"

namespace zom::outbound {

namespace {

// The scheme of the address as curl reads it, lower case; empty when curl cannot read it.
std::string scheme_of(const CurlLibrary& c, const std::string& url) {
  // curl's own parser does the reading, so the scheme checked here is the one the transfer would
  // use. A null handle or a failed parse falls through to the empty string, which send() reports
  // as an unreadable address.
  CURLU* h = c.url();
  if (!h) return "";
  std::string out;
  if (c.url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (c.url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) out = str::lower(scheme);
    c.free(scheme);
  }
  c.url_cleanup(h);
  return out;
}

// What on_body needs between calls, one per exchange. send() closes fd after the transfer and
// reads over and write_error to explain a failure that curl itself only knows as a write error.
struct Sink {
  HttpResult* result;
  size_t cap;
  CURL* curl = nullptr;
  const CurlLibrary* c = nullptr;
  const std::filesystem::path* file = nullptr;  // the answer file, when asked for
  int fd = -1;
  bool over = false;
  std::string write_error;  // the answer file could not be written
};

// A 2xx answer with an answer file goes there; everything else into memory.
bool to_file(Sink& sink) {
  // The status is already known to curl when body bytes arrive, since the headers come first, so
  // on_body can ask in the middle of a transfer.
  if (!sink.file) return false;
  long status = 0;
  sink.c->easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

// Any return value other than n makes curl stop the transfer, so both the cap and file errors end
// it by returning 0.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  HttpResult& r = *sink->result;
  // Checked before anything is stored, so the cap is never exceeded. An answer of exactly the cap
  // passes: with a cap of 65536, 49152 + 16384 is not greater.
  if (r.body_bytes + n > sink->cap) {
    sink->over = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  if (!to_file(*sink)) {
    // With an answer file, other answers are only kept for their explanation.
    size_t keep = sink->file ? std::min(n, kErrorBodyBytes - std::min(kErrorBodyBytes, r.body.size())) : n;
    // With an answer file, 60 KiB already held and 16 KiB arriving keep only 4 KiB, and later
    // pieces keep 0. The full n is still counted and returned, so the transfer goes on and the cap
    // applies to the whole body.
    r.body.append(data, keep);
    r.body_bytes += n;
    return n;
  }
  // Opened at the first 2xx body piece, so an exchange that fails earlier leaves an existing file
  // at that path untouched.
  if (sink->fd < 0) {
    sink->fd = ::open(sink->file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sink->fd < 0) {
      sink->write_error = "cannot create " + sink->file->string() + ": " + std::strerror(errno);
      return 0;
    }
    // Set as soon as the file exists, not when it is complete: send() removes a partial file only
    // when this is true.
    r.in_file = true;
  }
  size_t done = 0;
  // write() may take fewer bytes than asked, so the loop continues from where it stopped, and a
  // signal only repeats the call.
  while (done < n) {
    ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->write_error = "cannot write " + sink->file->string() + ": " + std::strerror(errno);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  r.body_bytes += n;
  return n;
}

// A non-zero return makes curl give up with CURLE_ABORTED_BY_CALLBACK, which send() words as
// "aborted".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// curl passes one complete header line per call, without a terminating null, hence the copy by
// length. Because each status line clears the list, only the headers of the last response remain
// after followed redirects.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* result = static_cast<HttpResult*>(user);
  size_t n = size * count;
  std::string line(data, n);
  // A new status line starts a new header block (an interim 100 Continue, for instance).
  if (str::starts_with(line, "HTTP/")) {
    result->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return n;
  result->headers.emplace_back(str::trim(line.substr(0, colon)), str::trim(line.substr(colon + 1)));
  return n;
}

// The authorities of trust_added_authorities, read once; exchanges hold a reference while they run.
struct AddedAuthorities {
  // Owned here and freed with the last reference. The set is not changed after read_authorities
  // returns it, so several exchanges can read it without a lock.
  std::vector<X509*> certificates;
  ~AddedAuthorities() {
    for (X509* c : certificates) X509_free(c);
  }
};

// Never destroyed: an exchange on a detached thread may still ask for it while the program exits.
struct Added {
  // Guards the three fields below.
  std::mutex mu;
  std::shared_ptr<const AddedAuthorities> authorities;
  std::string pending;                               // a file the first exchange reads
  std::function<void(const std::string&)> on_error;  // told why the pending file is not used
};

Added& added() {
  static Added* a = new Added();
  return *a;
}

std::shared_ptr<const AddedAuthorities> read_authorities(const std::string& pem_file);

// What exchanges trust beside the system's store; the first one to ask reads a pending file (the
// others wait for it).
std::shared_ptr<const AddedAuthorities> current_added_authorities() {
  // Held through the file reading, which is what makes the other exchanges wait. on_error also
  // runs under it, so the callback must not start a TLS exchange or call the trust functions: the
  // mutex is not recursive.
  std::lock_guard<std::mutex> lock(added().mu);
  if (!added().pending.empty()) {
    // Both are taken out before the reading, so a file that fails is reported once and not tried
    // again by the next exchange.
    std::string file = std::exchange(added().pending, {});
    auto on_error = std::exchange(added().on_error, {});
    try {
      added().authorities = read_authorities(file);
    } catch (const std::exception& e) {
      added().authorities = nullptr;
      if (on_error) on_error(e.what());
    }
  }
  return added().authorities;
}

// An empty name gives nullptr, meaning nothing added. Otherwise the result holds at least one
// certificate or the function throws, so callers never see an empty set.
std::shared_ptr<const AddedAuthorities> read_authorities(const std::string& pem_file) {
  if (pem_file.empty()) return nullptr;
  auto read = std::make_shared<AddedAuthorities>();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem_file.c_str(), "r"), BIO_free);
  if (!bio) throw std::runtime_error("Certificate file cannot be read: " + pem_file);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) read->certificates.push_back(c);
  if (read->certificates.empty()) throw std::runtime_error("Certificate file holds no certificate: " + pem_file);
  return read;
}

// Called by curl once it has loaded the system's store into the TLS context: adds ours beside it.
CURLcode add_authorities(CURL*, void* ssl_ctx, void* user) {
  // The store takes its own reference to each certificate, so AddedAuthorities keeps its ownership
  // and its destructor stays valid.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : static_cast<const AddedAuthorities*>(user)->certificates) X509_STORE_add_cert(store, c);
  return CURLE_OK;
}

// Maps curl codes alone. send() consults over and local_refused first, because CURLE_WRITE_ERROR
// would end up as Other here.
Failure classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return Failure::Timeout;
    case CURLE_COULDNT_CONNECT: return Failure::Refused;
    // curl gives this code when the size exceeds CURLOPT_MAXFILESIZE_LARGE, as with a too large
    // Content-Length; on_body covers answers that announce no length.
    case CURLE_FILESIZE_EXCEEDED: return Failure::TooLarge;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return Failure::BadUrl;
    default: return Failure::Other;
  }
}

}  // namespace

void trust_added_authorities(const std::string& pem_file) {
  // Read before the lock is taken: if it throws, the authorities in use and a pending file stay as
  // they were, and running exchanges are not held up by the parsing.
  auto read = read_authorities(pem_file);
  std::lock_guard<std::mutex> lock(added().mu);
  added().pending.clear();
  added().on_error = {};
  added().authorities = std::move(read);
}

void trust_added_authorities_on_first_use(const std::string& pem_file,
                                          std::function<void(const std::string& error)> on_error) {
  // The previous authorities are dropped at once and the file is not opened here. An empty name
  // leaves nothing pending, so the callback is dropped too.
  std::lock_guard<std::mutex> lock(added().mu);
  added().authorities = nullptr;
  added().pending = pem_file;
  added().on_error = pem_file.empty() ? nullptr : std::move(on_error);
}

std::string HttpResult::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (str::iequals(k, name)) return v;
  return "";
}

const char* failure_name(Failure f) {
  switch (f) {
    case Failure::None: return "none";
    case Failure::BadUrl: return "bad_url";
    case Failure::Timeout: return "timeout";
    case Failure::Refused: return "refused";
    case Failure::TooLarge: return "too_large";
    case Failure::Other: return "other";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new Failure lacks a name.
  return "other";
}

bool is_local_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (a >> 24) == 127 || (a >> 16) == 0xA9FE || a == 0;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
      return is_local_address(reinterpret_cast<const sockaddr*>(&v4));
    }
  }
  return false;
}

namespace {

// Opens the socket curl asks for, unless it would reach a local address.
curl_socket_t open_socket_refusing_local(void* refused, curlsocktype, curl_sockaddr* address) {
  if (is_local_address(&address->addr)) {
    *static_cast<bool*>(refused) = true;
    // curl takes this as a failed connection to this one address and may try the next one the name
    // resolved to.
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

HttpResult send(const HttpRequest& request) {
  // Starts as Failure::Other with status 0, so the early returns below set only what differs.
  HttpResult result;
  const CurlLibrary* c = curl_library();
  if (!c) {
    result.error = curl_failure();
    return result;
  }
  std::string scheme = scheme_of(*c, request.url);
  if (scheme != "http" && scheme != "https") {
    result.failure = Failure::BadUrl;
    result.error = scheme.empty() ? "unreadable address" : "scheme not allowed: " + scheme;
    return result;
  }
  CURL* curl = c->easy_init();
  if (!curl) {
    result.error = "curl_easy_init failed";
    return result;
  }
  // Zeroed so that an empty first byte later means curl wrote no text. curl keeps the pointer, so
  // the buffer must outlive the handle's use.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{&result, request.max_answer_bytes, curl, c};
  if (!request.answer_file.empty()) sink.file = &request.answer_file;
  curl_slist* headers = nullptr;
  // curl copies each string, so the temporary may go; the list itself must live until the transfer
  // is over and is freed at the end.
  for (const auto& [k, v] : request.headers) headers = c->slist_append(headers, (k + ": " + v).c_str());

  c->easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  c->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The scheme check above sees only the first address; this limits where a followed redirect may
  // lead.
  c->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // 50 becomes 5 and a negative number becomes 0. With 0 the redirect is returned as the answer,
  // while passing a positive limit is a curl error and ends as Failure::Other.
  long redirects = std::clamp<long>(request.max_redirects, 0, kMaxRedirects);
  c->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, redirects > 0 ? 1L : 0L);
  if (redirects > 0) c->easy_setopt(curl, CURLOPT_MAXREDIRS, redirects);
  // Keeps curl from using signals for its timeouts, which would affect the whole process when
  // exchanges run on several threads.
  c->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // curl reads 0 as no limit, so a zero or negative timeout is raised to 1 ms.
  c->easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout.count())));
  c->easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  c->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer_bytes));
  // Loopback peers (a local model server) are never reached through a proxy of the environment.
  c->easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  bool local_refused = false;
  if (request.refuse_local_addresses) {
    c->easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket_refusing_local);
    c->easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &local_refused);
  }
  c->easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  c->easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  c->easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  c->easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  if (headers) c->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // A plain http exchange that follows no redirect never opens TLS: it reads no certificate file.
  std::shared_ptr<const AddedAuthorities> authorities;
  // An http address may redirect to https, so following redirects is enough to need the
  // authorities.
  if (scheme == "https" || redirects > 0) authorities = current_added_authorities();
  if (authorities) {
    c->easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_authorities);
    // curl holds only the raw pointer. The local shared_ptr keeps the certificates alive until
    // send() returns, even if other authorities are set meanwhile.
    c->easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<AddedAuthorities*>(authorities.get()));
  }
  if (request.abort) {
    // curl calls the progress function only when NOPROGRESS is off.
    c->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    c->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    c->easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.abort));
  }
  std::string method = str::upper(request.method);
  if (method == "GET") {
    c->easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells curl to expect no body; a HEAD answer may announce a length that never follows.
    c->easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    c->easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A POST gets its body option even when empty, so it goes out with a length of 0. curl does
    // not copy the bytes, and the explicit size lets them contain nulls.
    if (method == "POST" || !request.body.empty()) {
      c->easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      c->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode rc = c->easy_perform(curl);
  // The descriptor is closed whatever the outcome, but a close error counts only if the transfer
  // succeeded, so it does not hide an earlier failure. It matters because delayed write errors can
  // surface at close.
  if (sink.fd >= 0 && ::close(sink.fd) != 0 && rc == CURLE_OK) {
    sink.write_error = "cannot write " + request.answer_file.string() + ": " + std::strerror(errno);
    rc = CURLE_WRITE_ERROR;
  }
  sink.fd = -1;
  // A 2xx answer with an empty body still leaves its (empty) file.
  if (rc == CURLE_OK && sink.file && !result.in_file && to_file(sink)) {
    int fd = ::open(sink.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      sink.write_error = "cannot create " + sink.file->string() + ": " + std::strerror(errno);
      rc = CURLE_WRITE_ERROR;
    } else {
      ::close(fd);
      result.in_file = true;
    }
  }
  if (rc == CURLE_OK) {
    long status = 0;
    c->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    result.failure = Failure::None;
  } else {
    // The cap comes first, since stopping in on_body looks like a plain write error to curl.
    // local_refused is used only on failure: a name with one local and one public address can
    // still succeed through the second.
    result.failure = sink.over ? Failure::TooLarge : local_refused ? Failure::Refused : classify(rc);
    result.local_address_refused = local_refused;
    // From the most specific to the most general: the file error, the caller's abort, curl's
    // detailed text, then the generic text for the code.
    result.error = !sink.write_error.empty()         ? sink.write_error
                   : rc == CURLE_ABORTED_BY_CALLBACK ? std::string("aborted")
                   : errbuf[0]                       ? std::string(errbuf)
                                                     : std::string(c->easy_strerror(rc));
    // A failed exchange hands out no part of an answer. The file is removed only if this exchange
    // opened it, so a link that O_NOFOLLOW rejected stays in place.
    result.body.clear();
    result.headers.clear();
    result.body_bytes = 0;
    if (result.in_file) {
      std::error_code ec;
      std::filesystem::remove(request.answer_file, ec);
      result.in_file = false;
    }
  }
  // Released only now, after the transfer and the getinfo calls that need them; an empty list is a
  // null pointer, which curl accepts.
  c->slist_free_all(headers);
  c->easy_cleanup(curl);
  return result;
}

}  // namespace zom::outbound
