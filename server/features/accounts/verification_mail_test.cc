// Verification e-mail: message headers and settings.
#include "features/accounts/verification_mail.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/testing.h"

namespace zom::accounts {
namespace {

// Line breaks planted in the subject and in the recipient must not start a new header. The search
// for "\r\nBcc:" covers both, since either one would leave that text in the message.
TEST(VerificationMailTest, MessageHeadersAreSafe) {
  mail::SmtpSettings s;
  // All three trailing slashes have to go, so the link has one slash before "auth".
  s.public_url = "https://apps.example.org///";
  s.brand = "Tëssaryn";
  s.subject = "Verify\r\nBcc: victim@example.org";
  s.from_address = "Team <team@example.org>";
  std::string link = mail::verification_link(s, "TOKEN");
  EXPECT_EQ(link, "https://apps.example.org/auth/verify-email?token=TOKEN");
  // Without a public address the link shrinks to its path, with no host made up.
  s.public_url.clear();
  EXPECT_EQ(mail::verification_link(s, "TOKEN"), "/auth/verify-email?token=TOKEN");
  std::string msg = mail::verification_message(s, "to@example.org\r\nBcc: x@example.org", link);
  // No header line can be smuggled in through a setting or an address.
  EXPECT_EQ(msg.find("\r\nBcc:"), std::string::npos) << msg;
  // Only the CR and LF are dropped. The rest of the text stays and joins up as "VerifyBcc: ...",
  // still on the Subject line.
  EXPECT_NE(msg.find("Subject: VerifyBcc: victim@example.org\r\n"), std::string::npos) << msg;
  // A subject with a non-ASCII letter must travel as a base64 encoded word marked utf-8, while the
  // ASCII one above went out as it was.
  s.subject = "Tëssaryn: Verify your email";
  msg = mail::verification_message(s, "to@example.org", link);
  EXPECT_NE(msg.find("Subject: =?utf-8?b?" + auth::base64_encode("Tëssaryn: Verify your email") + "?=\r\n"),
            std::string::npos);
  // The first empty line ends the headers, so this also pins where the body starts and that its
  // lines end in CRLF.
  EXPECT_NE(msg.find("\r\n\r\nHello,\r\n\r\nThanks for creating an account with Tëssaryn.\r\n"), std::string::npos);
  EXPECT_NE(msg.find("\r\n\xE2\x80\x94 Tëssaryn\r\n"), std::string::npos);
}

// The SMTP_* settings as start-up reads them (texts trimmed, the two flags decided).
TEST(VerificationMailTest, SettingsFromEnvironment) {
  Environment env;
  env.smtp_host = "mail.example.org";
  // No sender is set in this test, so the user name has to serve as from_address.
  env.smtp_username = "robot@example.org";
  env.smtp_use_tls = false;
  env.smtp_use_ssl = true;
  {
    env.smtp_port = "465";
    auto s = mail::settings_from(env);
    EXPECT_EQ(s.host, "mail.example.org");
    EXPECT_EQ(s.port, 465);
    EXPECT_EQ(s.from_address, "robot@example.org");
    EXPECT_FALSE(s.use_tls);
    EXPECT_TRUE(s.use_ssl);
    EXPECT_EQ(s.subject, "ZOM: Verify your email");
    EXPECT_TRUE(s.configured());
  }
  // The text starts with digits, so a parser that stops at the first bad character would accept it
  // as 58. The whole text must be a number.
  env.smtp_port = "58x";
  EXPECT_THROW(mail::settings_from(env), std::invalid_argument);
}

}  // namespace
}  // namespace zom::accounts
