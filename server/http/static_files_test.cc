// Static files over a loopback port: the copy compressed at build time that the request allows,
// entity tags and 304 answers, and no compression on top by the HTTP library.
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <set>
#include <thread>

#include "http/app.h"
#include "support/testing.h"

namespace zom::http {
namespace {

using namespace std::chrono_literals;
using testing_support::write_file;

TEST(AcceptEncodingTest, QValuesAndWildcards) {
  struct Case {
    const char* header;
    bool br, gzip;
  } cases[] = {
      {"", false, false},
      {"br", true, false},
      {"gzip, deflate, br", true, true},
      {"GZIP", false, true},
      {"br;q=0, gzip", false, true},
      {"br; q=0.000, gzip;q=0.5", false, true},
      {"br;q=0.1", true, false},
      {"*", true, true},
      {"*;q=0, gzip", false, true},
      {"identity", false, false},
      {"xbr, gzipx", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts_encoding(c.header, "br"), c.br) << c.header;
    EXPECT_EQ(accepts_encoding(c.header, "gzip"), c.gzip) << c.header;
  }
}

// A folder served at /assets by an App on a free loopback port. The "compressed" copies are marked
// texts, so an answer shows which copy was sent and that nothing compressed it again.
class StaticServing : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp_.path() / "app.js", std::string(4000, 'a'));
    write_file(tmp_.path() / "app.js.br", "BROTLI COPY");
    write_file(tmp_.path() / "app.js.gz", "GZIP COPY");
    write_file(tmp_.path() / "plain.css", "body{}");
    mount_static(app_.router(), "/assets", tmp_.path());
    port_ = app_.bind("127.0.0.1", 0, 8);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { app_.serve(); });
    for (int i = 0; i < 500 && !app_.running(); ++i) std::this_thread::sleep_for(2ms);
  }
  void TearDown() override {
    app_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Result get(const std::string& path, httplib::Headers headers) {
    httplib::Client c("127.0.0.1", port_);
    c.set_decompress(false);
    return c.Get(path, headers);
  }

  testing_support::TempDir tmp_;
  App app_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(StaticServing, SendsTheAllowedCopyWithItsTagAndAnswers304) {
  struct Case {
    const char* accept;
    const char* encoding;
    std::string body;
  } cases[] = {
      {"gzip, deflate, br", "br", "BROTLI COPY"},
      {"br;q=0, gzip", "gzip", "GZIP COPY"},
      {"identity", "", std::string(4000, 'a')},
  };
  std::set<std::string> tags;
  for (const auto& c : cases) {
    auto r = get("/assets/app.js", {{"Accept-Encoding", c.accept}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.encoding) << c.accept;
    EXPECT_EQ(r->body, c.body) << c.accept;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_FALSE(r->get_header_value("Cache-Control").empty());
    std::string tag = r->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    tags.insert(tag);

    auto again = get("/assets/app.js", {{"Accept-Encoding", c.accept}, {"If-None-Match", tag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304) << c.accept;
    EXPECT_TRUE(again->body.empty());
    EXPECT_EQ(again->get_header_value("ETag"), tag);
  }
  EXPECT_EQ(tags.size(), 3u) << "each encoding is its own representation";

  // A tag among others, and a weak one, match; a stale tag gets the file.
  std::string br_tag = *tags.begin();
  auto r = get("/assets/app.js", {{"If-None-Match", "\"old\", W/" + br_tag}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);
  r = get("/assets/app.js", {{"If-None-Match", "\"old\""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A changed file gets a new tag.
  write_file(tmp_.path() / "app.js", std::string(4001, 'b'));
  r = get("/assets/app.js", {{"Accept-Encoding", "identity"}, {"If-None-Match", br_tag}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string(4001, 'b'));
}

TEST_F(StaticServing, FilesWithoutCopiesAreNotCompressedWithBrotliOnTheFly) {
  auto r = get("/assets/plain.css", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(r->body, "body{}");
  std::string tag = r->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());
  r = get("/assets/plain.css", {{"If-None-Match", tag}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);
}

}  // namespace
}  // namespace zom::http
