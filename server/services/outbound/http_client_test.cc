/*
 * Exercises send() against real servers on the local machine: a plain HTTP Peer whose routes each
 * provoke one behaviour, and an HTTPS file server for the added authorities. The cases cover
 * answers, redirects, the kinds of failure, aborting, answer files, refused schemes and the
 * deferred reading of certificates. Timing checks compare the elapsed time with the peer's fixed
 * delay. The authorities are process-wide, so the last test clears them when it ends.
 */
#include "services/outbound/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "support/https_server.h"
#include "support/testing.h"

namespace zom::outbound {
namespace {

using namespace std::chrono_literals;

// A small HTTP peer on a loopback port, served from a thread of the test.
class Peer {
 public:
  // The routes are registered before serving starts, so the server thread never sees a half-filled
  // table.
  Peer() {
    svr_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Peer", "yes");
      res.set_content("hello", "text/plain");
    });
    svr_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("X-Token") + ":" + req.body, "text/plain");
    });
    svr_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);  // fixed sleep: a peer that answers late on purpose
      res.set_content("late", "text/plain");
    });
    svr_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello", 302); });
    // Counts down to 0 and then points at /hello: /chain/4 goes through 4, 3, 2, 1 and 0, which is
    // five redirects.
    svr_.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      res.set_redirect(left == 0 ? "/hello" : "/chain/" + std::to_string(left - 1), 302);
    });
    svr_.Get("/to-file",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd", 302); });
    // The length is announced, unlike /stream, so the cap can be applied before the body is read.
    svr_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(64 * 1024, 'x'), "text/plain");
    });
    // 3 MiB in chunks, with no length announced: only the running count can stop it.
    svr_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/gzip", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 3 * 1024 * 1024) {
          sink.done();
          return true;
        }
        // Each 64 KiB piece is filled with the next letter, wrapping after z; 48 pieces make the 3
        // MiB.
        std::string piece(64 * 1024, static_cast<char>('a' + (offset / (64 * 1024)) % 26));
        return sink.write(piece.data(), piece.size());
      });
    });
    svr_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // 9 + 102400 bytes, well over the 65536 that kErrorBodyBytes keeps.
      res.set_content("not here " + std::string(100 * 1024, 'y'), "text/plain");
    });
    port_ = testing_support::serve_on_loopback(svr_, thread_);
  }
  ~Peer() { testing_support::stop_serving(svr_, thread_); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

TEST(OutboundHttp, AnswersCarryStatusHeadersAndBody) {
  Peer peer;
  HttpResult got = send({.url = peer.url("/hello")});
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
  // Asked in lower case although the peer sends X-Peer, which shows that the lookup ignores case.
  EXPECT_EQ(got.header("x-peer"), "yes");

  // The echo joins the token header and the body, so one comparison proves that both were sent.
  got = send({.method = "POST", .url = peer.url("/echo"), .headers = {{"X-Token", "t1"}}, .body = "{\"a\":1}"});
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "t1:{\"a\":1}");
}

TEST(OutboundHttp, RedirectIsAnsweredNotFollowed) {
  Peer peer;
  HttpResult got = send({.url = peer.url("/moved")});
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(got.header("Location"), "/hello");
  // The redirect may carry a body of its own; it just must not be that of /hello.
  EXPECT_NE(got.body, "hello");
}

// /chain/N answers N+1 redirects before /hello.
TEST(OutboundHttp, RedirectsAreFollowedOnlyWhenAskedAndAtMostFive) {
  Peer peer;
  // Five redirects, exactly the limit, so the exchange still reaches /hello.
  HttpResult got = send({.url = peer.url("/chain/4"), .max_redirects = kMaxRedirects});
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");

  // One redirect more than the limit is a failure, not the last redirect handed back as an answer.
  HttpResult too_many = send({.url = peer.url("/chain/5"), .max_redirects = kMaxRedirects});
  EXPECT_EQ(too_many.failure, Failure::Other) << too_many.error;
  // Asking for 50 changes nothing, because send() clamps the number to kMaxRedirects.
  HttpResult capped = send({.url = peer.url("/chain/5"), .max_redirects = 50});
  EXPECT_EQ(capped.failure, Failure::Other) << "more than five were followed";

  // The first address is plain http and passes the scheme check, so it is the redirect protocol
  // list that must stop the file target.
  HttpResult not_http = send({.url = peer.url("/to-file"), .max_redirects = kMaxRedirects});
  EXPECT_FALSE(not_http.ok() && not_http.body.find("root:") != std::string::npos);
  EXPECT_NE(not_http.failure, Failure::None) << not_http.body;
}

TEST(OutboundHttp, FailuresAreToldApart) {
  Peer peer;
  auto start = std::chrono::steady_clock::now();
  HttpResult slow = send({.url = peer.url("/slow"), .timeout = 300ms});
  EXPECT_EQ(slow.failure, Failure::Timeout) << slow.error;
  // Below the peer's 1500 ms delay, so the exchange cannot have ended by receiving the late
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);

  HttpResult refused = send({.url = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/"});
  EXPECT_EQ(refused.failure, Failure::Refused) << refused.error;
  EXPECT_EQ(refused.status, 0);

  // 65536 bytes against a cap of 1000. The body must be empty afterwards, as a failed exchange
  // keeps nothing it received.
  HttpResult big = send({.url = peer.url("/big"), .max_answer_bytes = 1000});
  EXPECT_EQ(big.failure, Failure::TooLarge) << big.error;
  EXPECT_TRUE(big.body.empty());
  // The cap equals the body size, which pins the boundary: only more than the cap is too large.
  HttpResult fits = send({.url = peer.url("/big"), .max_answer_bytes = 64 * 1024});
  EXPECT_TRUE(fits.ok()) << fits.error;
  EXPECT_EQ(fits.body.size(), 64u * 1024);

  // The .invalid domain is reserved and does not resolve, so this is a name resolution failure,
  // which has no Failure value of its own.
  HttpResult other = send({.url = "http://name.invalid/", .timeout = 5000ms});
  EXPECT_EQ(other.failure, Failure::Other) << other.error;
}

TEST(OutboundHttp, AnAbortFlagEndsAWaitingExchangeBeforeItsTimeLimit) {
  Peer peer;
  std::atomic<bool> abort{false};
  std::thread flip([&] {
    std::this_thread::sleep_for(200ms);  // fixed sleep: the abort comes while the exchange waits (1.5 s)
    abort = true;
  });
  auto start = std::chrono::steady_clock::now();
  // The limit of 10 s is far away, so only the flag can end the wait early. curl polls its
  // progress function about once a second when idle, so the flag set at 200 ms is noticed before
  // the peer answers at 1500 ms.
  HttpResult r = send({.url = peer.url("/slow"), .timeout = 10s, .abort = &abort});
  // The thread writes to the local flag, so it is joined before the checks and before the flag
  // goes out of scope.
  flip.join();
  EXPECT_EQ(r.failure, Failure::Other);
  EXPECT_EQ(r.error, "aborted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST(OutboundHttp, AnAnswerFileTakesA2xxBodyUnderTheCap) {
  Peer peer;
  testing_support::TempDir tmp;
  std::filesystem::path file = tmp / "answer.tgz";
  // The cap of 4 MiB leaves room for the 3 MiB body, which arrives in many pieces and so tests
  // appending to one open file.
  HttpResult got = send({.url = peer.url("/stream"), .max_answer_bytes = 4 * 1024 * 1024, .answer_file = file});
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.in_file);
  EXPECT_TRUE(got.body.empty());
  EXPECT_EQ(got.body_bytes, 3u * 1024 * 1024);
  EXPECT_EQ(std::filesystem::file_size(file), 3u * 1024 * 1024);
  // Compares all permission bits, so a bit for group or others would fail as well as a missing one
  // for the owner.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Over the cap part-way: too large, and the part written is gone.
  HttpResult big = send({.url = peer.url("/stream"), .max_answer_bytes = 1024 * 1024, .answer_file = file});
  EXPECT_EQ(big.failure, Failure::TooLarge) << big.error;
  // The complete file of the first exchange was still there, so its absence shows that it was
  // opened anew, cut short by the cap and then removed.
  EXPECT_FALSE(std::filesystem::exists(file));

  // Another status: no file, the start of the body kept for the explanation.
  HttpResult missing = send({.url = peer.url("/missing"), .answer_file = file});
  ASSERT_TRUE(missing.ok()) << missing.error;
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.in_file);
  EXPECT_FALSE(std::filesystem::exists(file));
  // The 404 counts as an answer, and its 102409 bytes are cut to the first 65536 without failing
  // the exchange.
  EXPECT_EQ(missing.body.size(), kErrorBodyBytes);
  EXPECT_EQ(missing.body.rfind("not here ", 0), 0u);

  // A link at the answer file's place is not followed.
  std::filesystem::path target = tmp / "target";
  testing_support::write_file(target, "keep");
  std::filesystem::create_symlink(target, file);
  HttpResult linked = send({.url = peer.url("/hello"), .answer_file = file});
  // Opening the link fails inside on_body, which curl reports as a write error. The text comes
  // from write_error, and the target keeps its content because it was never opened.
  EXPECT_EQ(linked.failure, Failure::Other);
  EXPECT_NE(linked.error.find("cannot create"), std::string::npos) << linked.error;
  EXPECT_EQ(testing_support::read_file(target), "keep");
}

TEST(OutboundHttp, OnlyHttpAndHttpsAddressesAreUsed) {
  // The first four name other schemes; the last three have none that curl can read. Both kinds
  // must end as BadUrl before any connection is tried.
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "dict://127.0.0.1:11211/",
                          "/relative/path", "", "127.0.0.1:80"}) {
    HttpResult got = send({.url = url});
    EXPECT_EQ(got.failure, Failure::BadUrl) << url << ": " << got.error;
    EXPECT_TRUE(got.body.empty()) << url;
  }
}

// A file named for first use is read by the first exchange that may open TLS: it is trusted there,
// and a file that holds no certificate is reported then, not before.
TEST(OutboundHttp, AuthoritiesNamedForFirstUseAreReadAndTrustedByTheFirstExchange) {
  testing_support::TempDir files;
  testing_support::write_file(files.path() / "hello.txt", "hello over tls");
  testing_support::HttpsFileServer server(files.path());

  // Each round names the file again, which drops the authorities of the round before, so every
  // exchange has to read it anew.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> errors{0};
    // The callback refers to a counter of this round. The exchange below takes it out of the
    // shared state, so it does not outlive the counter.
    trust_added_authorities_on_first_use(testing_support::test_ca().ca_cert().string(),
                                         [&](const std::string&) { ++errors; });
    HttpResult got = send({.url = server.url("/hello.txt")});
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(got.body, "hello over tls");
    EXPECT_EQ(errors, 0);
  }

  // Named before it exists: only the first exchange reads it.
  std::filesystem::path later = files.path() / "later.pem";
  std::atomic<int> errors{0};
  trust_added_authorities_on_first_use(later.string(), [&](const std::string&) { ++errors; });
  // Copied only after the path was named: had naming it opened the file, the error would have been
  // counted and the exchange below would not trust the server.
  std::filesystem::copy_file(testing_support::test_ca().ca_cert(), later);
  EXPECT_TRUE(send({.url = server.url("/hello.txt")}).ok());
  EXPECT_EQ(errors, 0);

  std::string reason;
  int reported = 0;
  // hello.txt can be read but holds no PEM block, so the failure is the missing certificate and
  // not the opening of the file.
  trust_added_authorities_on_first_use((files.path() / "hello.txt").string(), [&](const std::string& e) {
    reason = e;
    ++reported;
  });
  EXPECT_EQ(reported, 0) << "read before any exchange";
  // A plain http exchange without redirects opens no TLS and reads nothing.
  HttpResult plain = send({.url = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/"});
  EXPECT_EQ(plain.failure, Failure::Refused) << plain.error;
  EXPECT_EQ(reported, 0) << "read by a plain http exchange";
  // The authority from before was dropped when the new file was named, so the server's certificate
  // is no longer trusted and the exchange fails.
  EXPECT_FALSE(send({.url = server.url("/hello.txt")}).ok());
  EXPECT_EQ(reported, 1);
  EXPECT_NE(reason.find("holds no certificate"), std::string::npos) << reason;
  // Still untrusted, but the pending name was cleared by the first attempt, so the file is not
  // read and the callback not called a second time.
  EXPECT_FALSE(send({.url = server.url("/hello.txt")}).ok());
  EXPECT_EQ(reported, 1) << "reported once";
  // Leaves nothing pending and nothing added for tests that run later in the same process.
  trust_added_authorities("");
}

}  // namespace
}  // namespace zom::outbound
