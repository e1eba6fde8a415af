// The best-effort exchanges of the VEK client against a stand-in node on a loopback port: what goes
// out, what comes back, and how every failure of the node turns into an empty result within the time limit.
#include "services/vek/client.h"

#include <gtest/gtest.h>

#include "services/outbound/secret_rule.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/testing.h"

namespace zom::vek::client {
namespace {

using namespace std::chrono_literals;
using testing::VekStandIn;
using testing_support::TempDir;
using testing_support::write_file;

// The settings start-up reads, with the node at `url` (VEK_BASE_URL).
Environment at(const std::string& url) {
  Environment e;
  e.vek_base_url = url;
  return e;
}

class VekBestEffort : public ::testing::Test {
 protected:
  void put_secret(const std::string& text) { write_file(library_ / ".vek-local-secret", text); }
  // The context's folders, its Library in the test's.
  Paths folders() const {
    Paths p = Paths::under(library_.path() / "backend");
    p.library = library_.path();
    return p;
  }

  VekStandIn node_;
  TempDir library_;
  Environment env_ = at(node_.url() + "/");
  Node context_{env_, folders()};
};

TEST_F(VekBestEffort, RegistrationSendsTheProjectWithTheSecretAndAnswersTheNodesId) {
  put_secret("  local-secret-1 \n");
  auto id = ensure_vek_project_registration(context_, {.tessaryn_project_id = "p1",
                                                       .name = "Shop",
                                                       .description = "A shop",
                                                       .git_remote = "https://user:tok3n@git.example.org/team/shop.git",
                                                       .tags = {"web"}});
  EXPECT_EQ(id, "vek-p1");
  auto reqs = node_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/projects/ensure");
  EXPECT_EQ(reqs[0].header("x-vek-local-secret"), "local-secret-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The same attribution as every other exchange of the client.
  EXPECT_EQ(reqs[0].header("x-olvanor-source-application"), "tessaryn");
  EXPECT_EQ(reqs[0].header("x-olvanor-actor"), "tessaryn");
  EXPECT_EQ(json::parse(reqs[0].body), json({{"name", "Shop"},
                                             {"tessarynProjectId", "p1"},
                                             {"description", "A shop"},
                                             {"gitRemote", "https://git.example.org/team/shop.git"},
                                             {"tags", {"web"}}}));

  // Empty optional fields are left out; without a secret file there is no secret header.
  std::filesystem::remove(library_ / ".vek-local-secret");
  node_.clear();
  EXPECT_EQ(ensure_vek_project_registration(context_, {.tessaryn_project_id = "p2", .name = "p2"}), "vek-p2");
  reqs = node_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0].body), json({{"name", "p2"}, {"tessarynProjectId", "p2"}}));
  EXPECT_FALSE(reqs[0].headers.count("x-vek-local-secret"));
}

TEST_F(VekBestEffort, AnyFailureOfTheNodeIsNoRegistrationWithinTheTimeLimit) {
  struct Case {
    const char* what;
    std::function<void(VekStandIn&)> arrange;
  };
  const Case cases[] = {
      {"error status", [](VekStandIn& n) { n.set_mode(VekStandIn::Mode::Status500); }},
      {"no project", [](VekStandIn& n) { n.set_mode(VekStandIn::Mode::NoProject); }},
      {"project without id", [](VekStandIn& n) { n.set_raw(200, R"({"project":{"name":"x"}})"); }},
      {"not JSON", [](VekStandIn& n) { n.set_raw(200, "<html>"); }},
      {"hangs", [](VekStandIn& n) { n.set_mode(VekStandIn::Mode::Hang); }},
  };
  for (const auto& c : cases) {
    c.arrange(node_);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ensure_vek_project_registration(context_, {.tessaryn_project_id = "p1", .name = "n"}), std::nullopt)
        << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << c.what;
    node_.release();
  }
  const Environment closed = at("http://127.0.0.1:" + std::to_string(testing_support::free_port()));
  EXPECT_EQ(ensure_vek_project_registration(Node(closed, folders()), {.tessaryn_project_id = "p1", .name = "n"}),
            std::nullopt);
}

TEST_F(VekBestEffort, StatusAndBodyOfAnExchange) {
  struct Case {
    int status;
    std::string body;
    std::optional<int> want_status;
    std::optional<json> want_body;
  };
  const Case cases[] = {
      {200, R"({"a":1})", 200, json{{"a", 1}}},
      {200, "", 200, json::object()},
      {201, "not json", std::nullopt, std::nullopt},
      {404, R"({"error":"unknown"})", 404, json{{"error", "unknown"}}},
      {500, "Internal Server Error", 500, std::nullopt},
  };
  for (const auto& c : cases) {
    node_.set_raw(c.status, c.body);
    StatusAnswer a = request_with_status(context_, "GET", "/v1/resolve-policy?tessarynProjectId=p1");
    EXPECT_EQ(a.status, c.want_status) << c.status << " " << c.body;
    EXPECT_EQ(a.body, c.want_body) << c.status << " " << c.body;
    EXPECT_EQ(soft_get(context_, "/x"), c.status < 400 ? c.want_body : std::nullopt) << c.status << " " << c.body;
  }
  EXPECT_EQ(node_.requests().back().path, "/x");
}

TEST_F(VekBestEffort, DeploymentAndHealthReportsSendTheirBodiesWithNullsForAbsentValues) {
  DeploymentEvent deploy{.tessaryn_project_id = "p1", .environment = "", .commit_sha = "", .status = "failed"};
  deploy.payload = {{"job_id", "j1"}};
  EXPECT_TRUE(record_deployment(context_, deploy));
  EXPECT_TRUE(record_health(context_, {.status = "unhealthy", .name = "", .detail = "down"}));
  auto reqs = node_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/deployment-events");
  EXPECT_EQ(json::parse(reqs[0].body), json({{"tessarynProjectId", "p1"},
                                             {"environment", "production"},
                                             {"commitSha", "unknown"},
                                             {"status", "failed"},
                                             {"correlationId", nullptr},
                                             {"taskId", nullptr},
                                             {"payload", {{"job_id", "j1"}}}}));
  EXPECT_EQ(reqs[1].path, "/v1/health-results");
  EXPECT_EQ(json::parse(reqs[1].body), json({{"tessarynProjectId", nullptr},
                                             {"status", "unhealthy"},
                                             {"name", "service"},
                                             {"detail", "down"},
                                             {"correlationId", nullptr}}));
  node_.set_mode(VekStandIn::Mode::Status500);
  EXPECT_FALSE(record_deployment(context_, {.status = "succeeded"}));
  EXPECT_FALSE(record_health(context_, {.status = "unhealthy"}));
}

TEST(VekClientAddresses, BaseSecretDestinationsAndRemotes) {
  EXPECT_EQ(base_url(at("")), "http://127.0.0.1:3100");
  EXPECT_EQ(base_url(at("https://vek.example.org:8443//")), "https://vek.example.org:8443");
  struct Dest {
    const char* url;
    bool secret;
  };
  for (const Dest& d :
       {Dest{"http://127.0.0.1:3100/v1/x", true}, Dest{"http://localhost:3100", true}, Dest{"http://[::1]:3100/", true},
        Dest{"HTTPS://vek.example.org/v1", true}, Dest{"http://vek.example.org:3100/v1", false},
        Dest{"http://127.0.0.1.example.org/", false}, Dest{"http://127.0.0.1@vek.example.org/", false},
        Dest{"ftp://127.0.0.1/", false}, Dest{"127.0.0.1:3100", false}}) {
    EXPECT_EQ(outbound::may_carry_secret(d.url), d.secret) << d.url;
  }
  struct Remote {
    const char* given;
    const char* sent;
  };
  for (const Remote& r :
       {Remote{"https://u:tok@host/r", "https://host/r"},
        Remote{"https://tok@host:8443/r?x=1", "https://host:8443/r?x=1"},
        Remote{"ssh://git@host/team/r.git", "ssh://host/team/r.git"}, Remote{"https://host/a@b", "https://host/a@b"},
        Remote{"git@github.com:team/r.git", "git@github.com:team/r.git"}, Remote{"", ""}}) {
    EXPECT_EQ(outbound::without_user_info(r.given), r.sent) << r.given;
  }
}

}  // namespace
}  // namespace zom::vek::client
