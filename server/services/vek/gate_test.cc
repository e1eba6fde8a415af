// The deploy gate against the stand-in node: the policy and evidence answers it combines, what it asks,
// and a node that is absent, silent or hanging letting the deploy through within its time limits.
#include "services/vek/gate.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/testing.h"

namespace zom::vek {
namespace {

using namespace std::chrono_literals;
using testing::VekStandIn;

// The settings start-up reads, with the node at `url` (VEK_BASE_URL).
Environment node_at(const std::string& url) {
  Environment e;
  e.vek_base_url = url;
  return e;
}

// The knowledge node of a context whose node is at `url`, its Library (where a local secret would be) in a
// folder of the test's own.
struct At {
  explicit At(const std::string& url) : env(node_at(url)) {}
  // The order of these members matters: node is built from env and dir, so both must be declared
  // before it. Destruction runs backwards, so the folder outlives the node.
  testing_support::TempDir dir;
  Environment env;
  Node node{env, Paths::under(dir.path())};
};

// Wraps the deployment fields in the form that resolve_policy_status accepts as "ok". The fixed
// projectId and privacyMode are what the table test looks for in the flattened policy.
json policy(const json& deployment) {
  return json{{"policy", {{"projectId", "vek-p1"}, {"privacyMode", "strict"}, {"deployment", deployment}}}};
}

// Each row pairs what the node answers with the whole verdict expected. The request count shows
// how far the gate went, which the verdict alone would not tell.
TEST(VekGate, PolicyAndEvidenceDecideTable) {
  struct Case {
    const char* name;
    std::optional<std::pair<int, json>> policy_answer;    // none: the stand-in's default {"ok":true}
    std::optional<std::pair<int, json>> evidence_answer;  // for /v1/verified-change/abc1234
    // None means that the caller passed no commit, which differs from the commit "unknown".
    std::optional<std::string> sha;
    std::string environment;
    bool allowed;
    std::string mode;
    std::vector<std::string> warnings;
    // json(nullptr) expects the key to be present with a null value, as when a required policy
    // meets no commit.
    std::optional<json> verified;  // none: no `verified` key
    // One when the policy does not resolve, two when it is read again to be flattened, three when
    // evidence is asked for as well.
    size_t requests;
  };
  const json required = policy({{"requireKestromVerification", "required"}});
  const std::string fail_open = "Could not confirm Kestrom verification — allowing deploy (fail-open)";
  // Spelled out because the constant in gate.cc sits in an unnamed namespace and cannot be reached
  // from here; a change of wording has to be made in both places.
  const std::string unregistered =
      "VEK_PROJECT_UNREGISTERED: VEK is reachable but has no identity mapping for this project — deploy policy not "
      "enforced. This project should have been registered automatically; check ensure_vek_project_registration "
      "call sites.";
  // Some rows differ in one detail only. An empty requireKestromVerification counts as "off", yet
  // the staging warning is still reported. Under "required", a 404 for the evidence allows the
  // deploy, while a 200 with accepted false refuses it. The commit "unknown" is allowed after two
  // requests, since no evidence is asked for.
  const Case cases[] = {
      {"no policy key",
       std::nullopt,
       std::nullopt,
       "abc1234",
       "production",
       true,
       "vek_project_unregistered",
       {unregistered},
       std::nullopt,
       1},
      {"unknown project",
       std::pair{404, json{{"error", "no"}}},
       std::nullopt,
       "abc1234",
       "production",
       true,
       "vek_project_unregistered",
       {unregistered},
       std::nullopt,
       1},
      {"policy off",
       std::pair{200, policy(json::object())},
       std::nullopt,
       "abc1234",
       "production",
       true,
       "off",
       {},
       std::nullopt,
       2},
      {"staging first in production",
       std::pair{200, policy({{"requireKestromVerification", ""}, {"requireStagingFirst", true}})},
       std::nullopt,
       "abc1234",
       "production",
       true,
       "off",
       {"Project policy prefers staging verification before production"},
       std::nullopt,
       2},
      {"staging first in staging",
       std::pair{200, policy({{"requireStagingFirst", true}})},
       std::nullopt,
       "abc1234",
       "staging",
       true,
       "off",
       {},
       std::nullopt,
       2},
      {"required without a commit",
       std::pair{200, required},
       std::nullopt,
       std::nullopt,
       "production",
       false,
       "required",
       {},
       json(nullptr),
       2},
      {"required, no evidence record",
       std::pair{200, required},
       std::pair{404, json{{"error", "none"}}},
       "abc1234",
       "production",
       true,
       "required",
       {fail_open},
       std::nullopt,
       3},
      {"required, not accepted",
       std::pair{200, required},
       std::pair{200, json{{"accepted", false}}},
       "abc1234",
       "production",
       false,
       "required",
       {},
       json{{"accepted", false}},
       3},
      {"required, accepted",
       std::pair{200, required},
       std::pair{200, json{{"accepted", true}, {"by", "ci"}}},
       "abc1234",
       "production",
       true,
       "required",
       {},
       json{{"accepted", true}, {"by", "ci"}},
       3},
      {"required, commit unknown",
       std::pair{200, required},
       std::nullopt,
       "unknown",
       "production",
       true,
       "required",
       {fail_open},
       std::nullopt,
       2},
      {"preferred, not accepted",
       std::pair{200, policy({{"requireKestromVerification", "preferred"}})},
       std::pair{200, json{{"accepted", false}}},
       "abc1234",
       "production",
       true,
       "preferred",
       {"No Kestrom verification evidence found for this commit (preferred policy)"},
       json{{"accepted", false}},
       3},
  };
  for (const auto& c : cases) {
    VekStandIn node;
    const At at(node.url());
    if (c.policy_answer)
      node.set_path_answer("/v1/resolve-policy", c.policy_answer->first, c.policy_answer->second.dump());
    if (c.evidence_answer)
      node.set_path_answer("/v1/verified-change/abc1234", c.evidence_answer->first, c.evidence_answer->second.dump());
    // The id holds a space and a slash on purpose: the target checked at the end of the loop must
    // show them as %20 and %2F.
    json gate = evaluate_deploy_gate(at.node, "p 1/x", c.sha, c.environment);
    EXPECT_EQ(gate["allowed"], c.allowed) << c.name << ": " << gate;
    EXPECT_EQ(gate["mode"], c.mode) << c.name;
    EXPECT_EQ(gate["warnings"], json(c.warnings)) << c.name;
    // Presence is checked with contains, because operator[] on a non-const json would insert a
    // null for a missing key and hide the difference.
    EXPECT_EQ(gate.contains("verified"), c.verified.has_value()) << c.name << ": " << gate;
    if (c.verified) {
      EXPECT_EQ(gate["verified"], *c.verified) << c.name;
    }
    EXPECT_EQ(gate.contains("error"), !c.allowed) << c.name;
    if (!c.allowed) {
      EXPECT_EQ(gate["error"], kBlockedError);
    }
    // The unregistered verdicts carry no policy. Where there is one, the row has a policy_answer,
    // so the dereference below is valid.
    if (gate.contains("policy")) {
      EXPECT_EQ(gate["policy"]["projectId"], "vek-p1") << c.name;
      EXPECT_EQ(gate["policy"]["privacyMode"], "strict");
      EXPECT_EQ(gate["policy"]["raw"], c.policy_answer->second["policy"]);
    }
    auto reqs = node.requests();
    EXPECT_EQ(reqs.size(), c.requests) << c.name;
    // An assertion that ends the test, since reqs[0] on an empty list would be undefined
    // behaviour.
    ASSERT_FALSE(reqs.empty()) << c.name;
    EXPECT_EQ(reqs[0].target, "/v1/resolve-policy?tessarynProjectId=p%201%2Fx") << c.name;
  }
}

TEST(VekGate, NothingIsAskedWithoutAProjectAndAnAbsentOrSilentNodeAllows) {
  VekStandIn node;
  {
    const At at(node.url());
    // The environment is left out here, so the default "production" applies.
    json gate = evaluate_deploy_gate(at.node, "", "abc1234");
    EXPECT_EQ(gate["mode"], "vek_project_unregistered");
    // The empty id is turned away inside resolve_policy_status, before any request is built.
    EXPECT_TRUE(node.requests().empty());
    EXPECT_EQ(check_verified_change(at.node, "unknown"), std::nullopt);
    EXPECT_TRUE(node.requests().empty());
    node.set_path_answer("/v1/verified-change/a/b c", 200, R"({"accepted":true})");  // the path as decoded
    EXPECT_EQ(check_verified_change(at.node, "a/b c"), (json{{"accepted", true}}));
    // The slash within the commit must arrive encoded; sent as it is, it would split the commit
    // into two path segments.
    EXPECT_EQ(node.requests().back().target, "/v1/verified-change/a%2Fb%20c");
  }
  // Compared as a whole below, so an additional key such as `policy` in the offline answer would
  // fail the test.
  const json offline = {{"allowed", true}, {"mode", "vek_offline"}, {"warnings", {kUnavailableWarning}}};
  int closed = testing_support::free_port();
  testing_support::SilentListener silent;
  node.set_mode(VekStandIn::Mode::Hang);
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed),
                                 "http://127.0.0.1:" + std::to_string(silent.port()), node.url()}) {
    auto start = std::chrono::steady_clock::now();
    // The temporary At lives until the end of the full expression, so its node and folder last
    // through the call.
    EXPECT_EQ(evaluate_deploy_gate(At(url).node, "p1", "abc1234"), offline) << url;
    // The margin tells one request from two: a single time-out of 1.5 s fits into 2.5 s, while two
    // in a row would take 3 s. The gate must therefore stop after the first unanswered request.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << url << ": one request of at most 1.5 s";
  }
  node.release();
}

}  // namespace
}  // namespace zom::vek
