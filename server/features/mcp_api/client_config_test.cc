// The MCP address of a request, POSIX quoting of the Claude Code command line, and its absence for
// a URL entry.
#include "features/mcp_api/client_config.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::mcp_api {
namespace {

// Each case pairs a raw word with its exact shell form, so a change to the bare character set or
// to the quote escape shows up here.
TEST(McpClientConfig, WordsAreQuotedAsShlexQuotesThem) {
  struct Case {
    std::string in, out;
  };
  // The second case holds all the punctuation that may stay bare. The later ones each need quotes
  // for a different reason: a blank, a quote, an expansion, a command separator, non-ASCII bytes
  // and a newline.
  for (const Case& c :
       {Case{"/usr/bin/python3", "/usr/bin/python3"}, Case{"a-Z_0@%+=:,./9", "a-Z_0@%+=:,./9"}, Case{"", "''"},
        Case{"/tmp/app support/mcp_proxy.py", "'/tmp/app support/mcp_proxy.py'"}, Case{"it's", "'it'\"'\"'s'"},
        Case{"${HOME}/x", "'${HOME}/x'"}, Case{"a;rm -rf ~", "'a;rm -rf ~'"}, Case{"caf\xc3\xa9", "'caf\xc3\xa9'"},
        Case{"line\nbreak", "'line\nbreak'"}}) {
    EXPECT_EQ(posix_word(c.in), c.out) << c.in;
  }
  // Quoting is decided word by word: the command stays bare while the argument with a quote in it
  // is wrapped.
  EXPECT_EQ(claude_code_command(json{{"command", "/usr/bin/python3"}, {"args", {"/h/o'k/mcp_proxy.py"}}}),
            "claude mcp add tessaryn --scope user -- /usr/bin/python3 '/h/o'\"'\"'k/mcp_proxy.py'");
  EXPECT_TRUE(claude_code_command(json{{"url", "http://127.0.0.1:8000/mcp"}}).is_null());
}

TEST(McpClientConfig, TheMcpAddressIsTheRequestsSchemeAndHost) {
  struct Case {
    std::string client;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;
  };
  const Case cases[] = {
      {"127.0.0.1", {{"Host", "127.0.0.1:4000"}}, "http://127.0.0.1:4000/mcp"},
      {"::1", {{"host", "localhost:4000"}}, "http://localhost:4000/mcp"},
      {"127.0.0.1",
       {{"Host", "tessaryn.example.org"}, {"X-Forwarded-Proto", "https"}},
       "https://tessaryn.example.org/mcp"},
      {"203.0.113.7",
       {{"Host", "tessaryn.example.org"}, {"X-Forwarded-Proto", "https"}},
       "http://tessaryn.example.org/mcp"},
      {"127.0.0.1", {{"Host", "h"}, {"X-Forwarded-Proto", "javascript"}}, "http://h/mcp"},
      {"127.0.0.1", {{"Host", "[::1]:4000"}}, "http://[::1]:4000/mcp"},
      {"127.0.0.1", {}, "http://127.0.0.1:8123/mcp"},
      {"127.0.0.1", {{"Host", "evil.example/\"x"}}, "http://127.0.0.1:8123/mcp"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.client = c.client;
    req.headers = c.headers;
    EXPECT_EQ(mcp_url_of(req, 8123), c.url) << c.client;
  }
}

}  // namespace
}  // namespace zom::mcp_api
