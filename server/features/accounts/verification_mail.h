// The e-mail verification message and its delivery over SMTP (STARTTLS or implicit TLS).
#pragma once

#include <optional>
#include <string>

#include "base/environment.h"

namespace zom::accounts::mail {

struct SmtpSettings {
  std::string host;
  int port = 587;
  std::string username;
  std::string password;
  std::string from_address;
  bool use_tls = true;   // STARTTLS on a plain connection
  bool use_ssl = false;  // implicit TLS
  std::string public_url;
  std::string brand = "ZOM";
  std::string subject;
  // Sending needs a host and a sender.
  bool configured() const { return !host.empty() && !from_address.empty(); }
};

// From SMTP_*, APP_PUBLIC_URL, APP_BRAND_NAME and VERIFICATION_EMAIL_SUBJECT as read at start-up.
// Throws std::invalid_argument when SMTP_PORT is not an integer.
SmtpSettings settings_from(const Environment& env);

// APP_PUBLIC_URL without a trailing "/" + "/auth/verify-email?token=" + token.
std::string verification_link(const SmtpSettings& s, const std::string& token);
// The plain-text body (lines joined with "\n").
std::string verification_body(const SmtpSettings& s, const std::string& link);
// The whole message with headers, CRLF line ends, ready for SMTP.
std::string verification_message(const SmtpSettings& s, const std::string& to, const std::string& link);

// Sends the verification e-mail when configured; logs success or failure (never the link) and
// returns whether it was delivered.
bool send_verification_email(const SmtpSettings& s, const std::string& to, const std::string& token);

}  // namespace zom::accounts::mail
