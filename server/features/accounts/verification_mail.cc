/*
 * Builds the account verification e-mail and hands it to an SMTP server through libcurl. Settings
 * are derived once from the environment and then passed to each function, so no mail state is kept
 * between calls. For a send, the token becomes a link, the link goes into the body, and the body
 * is wrapped in headers to form one string that curl pulls through a read callback. A bad port
 * throws while the settings are built, whereas a failed delivery is logged and reported as false.
 */
#include "features/accounts/verification_mail.h"

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "base/encoding.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/strings.h"
#include "services/outbound/curl_library.h"

namespace zom::accounts::mail {

using namespace auth;

namespace {

auto& logger() { return log::named<"zom.auth">(); }

// Header values never carry line breaks (no header injection through settings or addresses).
std::string header_value(const std::string& v) {
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// RFC 2047 encoded word for a header text that is not plain ASCII.
std::string encode_header_text(const std::string& v) {
  std::string clean = header_value(v);
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
  // and the test would never match.
  for (unsigned char c : clean)
    if (c >= 0x80) return "=?utf-8?b?" + base64_encode(clean) + "?=";
  return clean;
}

// The bare address of "Name <addr>" or "addr".
std::string envelope_address(const std::string& v) {
  auto lt = v.find('<');
  auto gt = v.find('>', lt == std::string::npos ? 0 : lt);
  if (lt != std::string::npos && gt != std::string::npos) return str::trim(v.substr(lt + 1, gt - lt - 1));
  return str::trim(v);
}

// The fixed +0000 offset is right only because the time formatted is UTC.
std::string rfc2822_date() { return local_time::format(local_time::now_utc(), "%a, %d %b %Y %H:%M:%S +0000"); }

struct Upload {
  const std::string* data;
  size_t offset = 0;
};

// Curl calls this repeatedly; each call copies the smaller of the buffer room and what is left,
// then advances the offset. Once everything is sent it returns 0, which tells curl the upload is
// complete.
size_t read_payload(char* ptr, size_t size, size_t nmemb, void* userp) {
  auto* u = static_cast<Upload*>(userp);
  size_t room = size * nmemb;
  size_t left = u->data->size() - u->offset;
  size_t n = std::min(room, left);
  std::memcpy(ptr, u->data->data() + u->offset, n);
  u->offset += n;
  return n;
}

}  // namespace

SmtpSettings settings_from(const Environment& env) {
  SmtpSettings s;
  s.host = env.smtp_host;
  const std::string& port = env.smtp_port;
  if (!port.empty()) {
    size_t pos = 0;
    long v = 0;
    try {
      v = std::stol(port, &pos);
    } catch (...) {
      // Since the port text is not empty here, a position of 0 fails the length check below, so
      // unparsable or overflowing numbers end in the same exception. "587x" stops at 3 of 4
      // characters and is rejected too.
      pos = 0;
    }
    if (pos != port.size() || v <= 0 || v > 65535) throw std::invalid_argument("SMTP_PORT must be an integer port");
    s.port = static_cast<int>(v);
  }
  s.username = env.smtp_username;
  s.password = env.smtp_password;
  s.from_address = env.smtp_from_address;
  if (s.from_address.empty()) s.from_address = s.username;
  s.use_tls = env.smtp_use_tls.value_or(true);
  s.use_ssl = env.smtp_use_ssl.value_or(false);
  s.public_url = env.public_url;
  if (!env.brand_name.empty()) s.brand = env.brand_name;
  s.subject = env.verification_email_subject;
  // Needs the brand settled first, because the default subject contains it.
  if (s.subject.empty()) s.subject = s.brand + ": Verify your email";
  return s;
}

// Trailing slashes are dropped so that the path is joined with exactly one. The token is inserted
// unescaped and must already be URL-safe.
std::string verification_link(const SmtpSettings& s, const std::string& token) {
  std::string base = s.public_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/auth/verify-email?token=" + token;
}

std::string verification_body(const SmtpSettings& s, const std::string& link) {
  return "Hello,\n"
         "\n"
         "Thanks for creating an account with " +
         s.brand +
         ".\n"
         "Please verify your email address by clicking the link below:\n"
         "\n" +
         link +
         "\n"
         "\n"
         "If you did not create this account you can safely ignore this email.\n"
         "\n"
         "\xE2\x80\x94 " +
         s.brand + "\n";
}

std::string verification_message(const SmtpSettings& s, const std::string& to, const std::string& link) {
  // Mail lines end in CRLF, while the body template uses bare newlines.
  std::string body = str::replace_all(verification_body(s, link), "\n", "\r\n");
  return "Subject: " + encode_header_text(s.subject) + "\r\n" + "From: " + header_value(s.from_address) + "\r\n" +
         "To: " + header_value(to) + "\r\n" + "Date: " + rfc2822_date() + "\r\n" +
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=\"utf-8\"\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n" +
         body;
}

bool send_verification_email(const SmtpSettings& s, const std::string& to, const std::string& token) {
  bool delivered = false;
  if (s.configured()) {
    std::string message = verification_message(s, to, verification_link(s, token));
    const outbound::CurlLibrary* c = outbound::curl_library();
    CURL* curl = c ? c->easy_init() : nullptr;
    if (curl) {
      std::string url = std::string(s.use_ssl ? "smtps://" : "smtp://") + s.host + ":" + std::to_string(s.port);
      std::string from = "<" + envelope_address(s.from_address) + ">";
      std::string rcpt = "<" + envelope_address(to) + ">";
      curl_slist* rcpts = c->slist_append(nullptr, rcpt.c_str());
      // Curl keeps only the pointer, so the upload and the message behind it must outlive the
      // transfer.
      Upload upload{&message};
      char errbuf[CURL_ERROR_SIZE] = {0};
      c->easy_setopt(curl, CURLOPT_URL, url.c_str());
      c->easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
      c->easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpts);
      c->easy_setopt(curl, CURLOPT_READFUNCTION, read_payload);
      c->easy_setopt(curl, CURLOPT_READDATA, &upload);
      c->easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      c->easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
      c->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
      c->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      c->easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
      c->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
      // Upgrades a plain smtp connection with STARTTLS and fails the transfer if the server
      // cannot. With use_ssl the connection is encrypted from the start, so that setting wins over
      // use_tls.
      if (!s.use_ssl && s.use_tls) c->easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      if (!s.username.empty()) {
        c->easy_setopt(curl, CURLOPT_USERNAME, s.username.c_str());
        c->easy_setopt(curl, CURLOPT_PASSWORD, s.password.c_str());
      }
      // Blocks the calling thread, for up to the 30 seconds set above.
      CURLcode rc = c->easy_perform(curl);
      if (rc == CURLE_OK) {
        delivered = true;
        logger()->info("Verification email sent to {}", to);
      } else {
        // curl's texts name hosts and protocol steps, never the message or the credentials.
        logger()->error("Failed to deliver verification email via SMTP: {} ({})", c->easy_strerror(rc),
                        header_value(errbuf));
      }
      // Curl does not copy the recipient list, so it is freed only after the transfer.
      c->slist_free_all(rcpts);
      c->easy_cleanup(curl);
    } else {
      logger()->error("Failed to deliver verification email via SMTP: {}",
                      c ? "could not initialise the mail client" : outbound::curl_failure());
    }
  }
  // Reached for missing settings as well as failed sends; the latter have already logged their
  // specific error.
  if (!delivered) logger()->warn("SMTP configuration missing or failed. Verification email for {} was not sent.", to);
  return delivered;
}

}  // namespace zom::accounts::mail
