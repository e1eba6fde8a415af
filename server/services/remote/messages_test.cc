// Texts shown to people: the host-key and private-key messages, and the known_hosts lines we record.
#include "services/remote/messages.h"

#include <gtest/gtest.h>

#include "services/remote/known_hosts.h"

namespace zom::remote {
namespace {

TEST(MessagesTest, HostKeyMessageAndKnownHostsLines) {
  std::string m22 = messages::host_key_message("example.org", 22);
  EXPECT_NE(m22.find("(example.org:22)"), std::string::npos);
  // One command line: shown where line breaks fold into spaces, it still runs as written.
  EXPECT_NE(m22.find("\n  mkdir -p ~/.ssh && chmod 700 ~/.ssh && ssh-keyscan -H example.org >> ~/.ssh/known_hosts\n\n"),
            std::string::npos);
  EXPECT_EQ(m22.find("keyscan -H -p"), std::string::npos);
  std::string m = messages::host_key_message("10.0.0.5", 2222);
  EXPECT_NE(m.find("ssh-keyscan -H -p 2222 10.0.0.5 >> ~/.ssh/known_hosts"), std::string::npos);
  // Four paragraphs, the last two verbatim.
  size_t blank = 0;
  for (size_t p = m.find("\n\n"); p != std::string::npos; p = m.find("\n\n", p + 2)) ++blank;
  EXPECT_EQ(blank, 3u);
  EXPECT_NE(m.find("\n\nIf Tessaryn runs behind systemd/Docker/another user, ~/.ssh refers to THAT user's home (e.g. "
                   "set User=\u2026 in the unit file, then sudo -u <user> -H bash).\n\n"),
            std::string::npos);
  EXPECT_TRUE(
      m.ends_with("Controlled lab-only alternative (disables verification): set env "
                  "ZOM_SSH_VERIFY_HOST_KEY=false (insecure)."));
  // The message holds none of the words that would make a failure look transient.
  for (const char* w : {"socket", "connection", "banner", "protocol"}) EXPECT_EQ(m.find(w), std::string::npos) << w;
  EXPECT_EQ(known_hosts::line("h", 22, "ssh-ed25519", "AAAA"), "h ssh-ed25519 AAAA\n");
  EXPECT_EQ(known_hosts::line("127.0.0.1", 2222, "ssh-rsa", "AAAB"), "[127.0.0.1]:2222 ssh-rsa AAAB\n");
}

}  // namespace
}  // namespace zom::remote
