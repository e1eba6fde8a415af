// Verification e-mail: message headers and settings.
#include "features/accounts/verification_mail.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/testing.h"

namespace zom::accounts {
namespace {

using testing_support::ScopedEnv;

TEST(VerificationMailTest, MessageHeadersAreSafe) {
  mail::SmtpSettings s;
  s.public_url = "https://apps.example.org///";
  s.brand = "Tëssaryn";
  s.subject = "Verify\r\nBcc: victim@example.org";
  s.from_address = "Team <team@example.org>";
  std::string link = mail::verification_link(s, "TOKEN");
  EXPECT_EQ(link, "https://apps.example.org/auth/verify-email?token=TOKEN");
  s.public_url.clear();
  EXPECT_EQ(mail::verification_link(s, "TOKEN"), "/auth/verify-email?token=TOKEN");
  std::string msg = mail::verification_message(s, "to@example.org\r\nBcc: x@example.org", link);
  // No header line can be smuggled in through a setting or an address.
  EXPECT_EQ(msg.find("\r\nBcc:"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Subject: VerifyBcc: victim@example.org\r\n"), std::string::npos) << msg;
  s.subject = "Tëssaryn: Verify your email";
  msg = mail::verification_message(s, "to@example.org", link);
  EXPECT_NE(msg.find("Subject: =?utf-8?b?" + auth::base64_encode("Tëssaryn: Verify your email") + "?=\r\n"),
            std::string::npos);
  EXPECT_NE(msg.find("\r\n\r\nHello,\r\n\r\nThanks for creating an account with Tëssaryn.\r\n"), std::string::npos);
  EXPECT_NE(msg.find("\r\n\xE2\x80\x94 Tëssaryn\r\n"), std::string::npos);
}

TEST(VerificationMailTest, SettingsFromEnvironment) {
  ScopedEnv host("SMTP_HOST", " mail.example.org ");
  ScopedEnv user("SMTP_USERNAME", "robot@example.org");
  ScopedEnv from("SMTP_FROM_ADDRESS", std::nullopt);
  ScopedEnv tls("SMTP_USE_TLS", " No ");
  ScopedEnv ssl("SMTP_USE_SSL", "YES");
  ScopedEnv subject("VERIFICATION_EMAIL_SUBJECT", std::nullopt);
  ScopedEnv brand("APP_BRAND_NAME", std::nullopt);
  {
    ScopedEnv port("SMTP_PORT", "465");
    auto s = mail::settings_from(read_environment());
    EXPECT_EQ(s.host, "mail.example.org");
    EXPECT_EQ(s.port, 465);
    EXPECT_EQ(s.from_address, "robot@example.org");
    EXPECT_FALSE(s.use_tls);
    EXPECT_TRUE(s.use_ssl);
    EXPECT_EQ(s.subject, "ZOM: Verify your email");
    EXPECT_TRUE(s.configured());
  }
  ScopedEnv port("SMTP_PORT", "58x");
  EXPECT_THROW(mail::settings_from(read_environment()), std::invalid_argument);
}

}  // namespace
}  // namespace zom::accounts
