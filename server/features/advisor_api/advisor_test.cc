// The advisor against a Messages API stand-in of ours on loopback: what is sent, and every outcome's text.
#include "features/advisor_api/advisor.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "auth/instance_mode.h"
#include "services/org_module_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::advisor_api {
FeatureModule module();
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "sk-ant-test-0123456789abcdef";

// The stand-in: answers POST /v1/messages as its mode says and records what it was sent.
class ApiStandIn {
 public:
  enum class Mode { kText, kBadKey, kEchoKey, kNoText, kNotJson, kHang };

  ApiStandIn() {
    server_.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++requests_;
        headers_ = req.headers;
        body_ = nlohmann::ordered_json::parse(req.body, nullptr, false);
      }
      switch (mode_.load()) {
        case Mode::kText:
          res.set_content(R"({"content":[{"type":"text","text":"- Revenue is up 3%"}],"role":"assistant"})",
                          "application/json");
          break;
        case Mode::kBadKey:
          res.status = 401;
          res.set_content(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
                          "application/json");
          break;
        case Mode::kEchoKey:
          res.status = 401;
          res.set_content(std::string(R"({"type":"error","error":{"message":"key )") + kKey + R"( is revoked"}})",
                          "application/json");
          break;
        case Mode::kNoText:
          res.set_content(R"({"content":[{"type":"tool_use","id":"t1"}]})", "application/json");
          break;
        case Mode::kNotJson: res.set_content("<html>gateway</html>", "text/html"); break;
        case Mode::kHang:
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          break;
      }
    });
    port_ = testing_support::serve_on_loopback(server_, thread_);
  }
  ~ApiStandIn() {
    stop_ = true;
    testing_support::stop_serving(server_, thread_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void mode(Mode m) { mode_ = m; }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::string header(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }
  nlohmann::ordered_json body() {
    std::lock_guard<std::mutex> lock(mu_);
    return body_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<Mode> mode_{Mode::kText};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int requests_ = 0;
  httplib::Headers headers_;
  nlohmann::ordered_json body_;
};

Environment env_with(const std::string& key, const std::string& base) {
  Environment env;
  env.anthropic_api_key = key;
  env.anthropic_base_url = base;
  return env;
}

TEST(AdvisorTest, SendsTheQuestionWithTheInstructionAndAnswersTheReplysText) {
  ApiStandIn api;
  EXPECT_EQ(ask(env_with("", api.base()), "How are sales?", {{"sales", 3}}), kNoKeyHint);
  EXPECT_EQ(api.requests(), 0);

  EXPECT_EQ(ask(env_with(kKey, api.base() + "//"), "How are sales?", json::object()), "- Revenue is up 3%");
  ASSERT_EQ(api.requests(), 1);
  EXPECT_EQ(api.header("x-api-key"), kKey);
  EXPECT_EQ(api.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(api.header("content-type"), "application/json");
  json sent = api.body();
  EXPECT_EQ(sent["model"], "claude-3-haiku-20240307");
  EXPECT_EQ(sent["max_tokens"], 1024);
  EXPECT_EQ(sent["messages"], json::parse(R"([{"role":"user","content":"How are sales?"}])"));
  std::string system = sent["system"];
  EXPECT_EQ(system.rfind("You are an AI assistant integrated into the ZOM platform. ", 0), 0u);
  EXPECT_EQ(system.substr(system.size() - 16), "Context Data: {}");

  ask(env_with(kKey, api.base()), "q", {{"rows", {1, 2}}});
  std::string with_rows = api.body()["system"];
  EXPECT_EQ(with_rows.substr(system.size() - 2), R"({"rows":[1,2]})");
}

TEST(AdvisorTest, EveryFailureIsATextWithoutTheKey) {
  ApiStandIn api;
  Environment env = env_with(kKey, api.base());
  api.mode(ApiStandIn::Mode::kBadKey);
  EXPECT_EQ(ask(env, "q", json::object()), "AI Error (401): invalid x-api-key");
  api.mode(ApiStandIn::Mode::kEchoKey);
  std::string echoed = ask(env, "q", json::object());
  EXPECT_EQ(echoed.rfind("AI Error (401): key ", 0), 0u) << echoed;
  EXPECT_EQ(echoed.find(kKey), std::string::npos) << echoed;
  for (auto mode : {ApiStandIn::Mode::kNoText, ApiStandIn::Mode::kNotJson, ApiStandIn::Mode::kHang}) {
    api.mode(mode);
    std::string answer = ask(env, "q", json::object(), std::chrono::milliseconds(1500));
    EXPECT_EQ(answer.rfind("System Error: ", 0), 0u) << answer;
  }
  int seen = api.requests();

  std::string closed =
      ask(env_with(kKey, "http://127.0.0.1:" + std::to_string(testing_support::free_port())), "q", json::object());
  EXPECT_EQ(closed.rfind("System Error: ", 0), 0u) << closed;
  // The key goes over https, or plain http to this machine only: nothing is sent elsewhere.
  std::string plain = ask(env_with(kKey, "http://example.com"), "q", json::object());
  EXPECT_EQ(plain.rfind("System Error: ", 0), 0u) << plain;
  EXPECT_EQ(plain.find(kKey), std::string::npos);
  EXPECT_EQ(api.requests(), seen);
}

class AdvisorRouteTest : public module_testing::OrgModuleTest {
 protected:
  AdvisorRouteTest() : OrgModuleTest() {}  // no TESSARYN_MODE, no ANTHROPIC_API_KEY
  void SetUp() override { mount(module(), "advisor-route-test-secret-0123456789abcdef"); }
};

TEST_F(AdvisorRouteTest, AlwaysAnswers200OnceTheShapeIsRight) {
  module_testing::Answer hint = call("POST", "/api/advisor/chat", json{{"message", "hi"}, {"context", json::object()}});
  EXPECT_EQ(hint.status, 200);
  EXPECT_EQ(hint.body, json({{"response", kNoKeyHint}}));
  EXPECT_EQ(call("POST", "/api/advisor/chat", json{{"message", "hi"}}).status, 422);
  EXPECT_EQ(call("POST", "/api/advisor/chat", json{{"message", "hi"}, {"context", "text"}}).status, 422);

  services.instance_mode.write("self-host");
  EXPECT_EQ(call("POST", "/api/advisor/chat", json{{"message", "hi"}, {"context", json::object()}}).status, 401);
  EXPECT_EQ(
      call("POST", "/api/advisor/chat", json{{"message", "hi"}, {"context", json::object()}}, token(alice)).status,
      200);
}

TEST(AdvisorBackendTest, AnAnswerEchoingTheKeyReachesNeitherTheAnswerNorTheLog) {
  ApiStandIn api;
  api.mode(ApiStandIn::Mode::kEchoKey);
  testing_support::BackendOptions o;
  o.config_yaml = testing_support::test_config_yaml();
  o.env = {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", api.base()}, {"TESSARYN_MODE", "local"}};
  testing_support::Backend b(o);
  testing_support::JsonCaller c{&b, ""};
  testing_support::JsonAnswer a = c.post("/api/advisor/chat", {{"message", "hi"}, {"context", {{"k", 1}}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["response"].get<std::string>().rfind("AI Error (401): key ", 0), 0u) << a.raw;
  EXPECT_EQ(a.raw.find(kKey), std::string::npos);
  EXPECT_EQ(api.requests(), 1);
  for (int i = 0; i < 200 && b.log().find("Anthropic API Error: 401") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(b.log().find("Anthropic API Error: 401"), std::string::npos);
  EXPECT_EQ(b.log().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace zom::advisor_api
