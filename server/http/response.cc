/*
 * Builds Response values whose body is an owned string, a string shared by pointer, or an open
 * file. A download opens its FileBody before any header is set, so a file that cannot be sent
 * surfaces as an exception and not as a half-built answer. Copies of that Response share one
 * FileBody, and the last to go closes the descriptor and runs the clean-up.
 */
#include "http/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/strings.h"

namespace zom::http {

FileBody::FileBody(const std::filesystem::path& path, std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    size_ = static_cast<std::uintmax_t>(st.st_size);
    return;
  }
  // The reason is taken before close(), which may overwrite errno. A constructor that throws gets
  // no destructor call, so the descriptor and the clean-up must both be dealt with here.
  std::string why = fd_ < 0 ? std::strerror(errno) : "not a regular file";
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (cleanup_) cleanup_();
  throw std::runtime_error("cannot send " + path.string() + ": " + why);
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
  if (cleanup_) {
    // An exception leaving a destructor would end the process, so a failing clean-up is swallowed.
    try {
      cleanup_();
    } catch (...) {
    }
  }
}

bool FileBody::read(std::uintmax_t offset, size_t length, std::string& out) const {
  out.resize(length);
  size_t got = 0;
  while (got < length) {
    // pread leaves the descriptor's own position alone, so readers sharing this object do not
    // disturb each other. 0 means the file ends early, say truncated since size_ was taken: the
    // result is then false, with the bytes read so far in `out`.
    ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return got == length;
}

std::string attachment_disposition(const std::string& filename) {
  // The plain name: printable ASCII only (every other byte becomes "_"), quotes and backslashes too.
  std::string plain;
  bool ascii = true;
  for (size_t i = 0; i < filename.size(); ++i) {
    auto c = static_cast<unsigned char>(filename[i]);
    if (c >= 0x80) {
      ascii = false;
      // One "_" per character: continuation bytes of UTF-8 add nothing.
      if ((c & 0xC0) != 0x80) plain += '_';
      continue;
    }
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      ascii = false;
      plain += '_';
      continue;
    }
    plain += static_cast<char>(c);
  }
  std::string value = "attachment; filename=\"" + plain + "\"";
  if (ascii) return value;
  // RFC 5987: attr-char stays, every other byte is percent-encoded.
  static const char* hex = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : filename) {
    // strchr also finds the terminating NUL, hence the test for 0. A name "é.txt" (é is C3 A9)
    // gives filename="_.txt"; filename*=UTF-8''%C3%A9.txt.
    bool keep = std::isalnum(c) || (c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr);
    if (keep && c < 0x80) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 0xF];
    }
  }
  return value + "; filename*=UTF-8''" + encoded;
}

Response Response::json_body(const json& value, int status) {
  Response r;
  r.status = status;
  // Indent -1 gives one compact line; `replace` turns invalid UTF-8 into U+FFFD where the default
  // handler would throw.
  r.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

Response Response::compact_json(const json& value, int status) { return json_body(value, status); }

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::no_content(int status) {
  Response r;
  r.status = status;
  // Drops the default "application/json", as there is no body to describe.
  r.content_type.clear();
  return r;
}

Response Response::shared(std::shared_ptr<const std::string> body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.shared_body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::download(const std::filesystem::path& path, const std::string& filename, std::string content_type,
                            std::function<void()> cleanup) {
  Response r;
  r.file = std::make_shared<FileBody>(path, std::move(cleanup));
  r.content_type = std::move(content_type);
  r.set_header("Content-Disposition", attachment_disposition(filename));
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

void Response::set_header(const std::string& name, const std::string& value) {
  // Names compare without regard to case; a replaced header keeps its place and its first
  // spelling.
  for (auto& [k, v] : headers)
    if (str::iequals(k, name)) {
      v = value;
      return;
    }
  headers.emplace_back(name, value);
}

std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (str::iequals(k, name)) return v;
  return "";
}

}  // namespace zom::http
