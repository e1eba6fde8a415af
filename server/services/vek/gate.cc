/*
 * Combines up to three requests to the node into one JSON verdict on a deploy. The state string
 * from resolve_policy_status steers the rest: get_deployment_policy gives a value only for "ok",
 * and evaluate_deploy_gate turns the other two states into allowing answers. Evidence is looked up
 * only once the policy's mode is known not to be "off". Nothing is kept between calls, so a
 * changed policy or changed evidence counts from the next evaluation on.
 */
#include "services/vek/gate.h"

#include "base/encoding.h"
#include "base/strings.h"
#include "services/vek/client.h"

namespace zom::vek {

namespace {

constexpr const char* kUnregisteredWarning =
    "VEK_PROJECT_UNREGISTERED: VEK is reachable but has no identity mapping for this project — deploy policy not "
    "enforced. This project should have been registered automatically; check ensure_vek_project_registration call "
    "sites.";

json offline_answer() {
  return json{{"allowed", true}, {"mode", "vek_offline"}, {"warnings", json::array({kUnavailableWarning})}};
}

}  // namespace

PolicyResolution resolve_policy_status(const Node& node, const std::string& tessaryn_project_id) {
  if (tessaryn_project_id.empty()) return {"unregistered", std::nullopt};
  client::StatusAnswer a = client::request_with_status(
      node, "GET", "/v1/resolve-policy?tessarynProjectId=" + auth::percent_encode(tessaryn_project_id));
  // No status means that no HTTP answer came, so this test has to stand before the dereference
  // below.
  if (!a.status) return {"offline", std::nullopt};
  // A reachable node can still end here: a 200 with {"ok":true} has no `policy` and counts as
  // unregistered.
  if (*a.status >= 400 || !a.body || !a.body->is_object() || a.body->empty() || !a.body->contains("policy"))
    return {"unregistered", std::nullopt};
  return {"ok", a.body};
}

std::optional<json> get_deployment_policy(const Node& node, const std::string& tessaryn_project_id) {
  PolicyResolution r = resolve_policy_status(node, tessaryn_project_id);
  if (r.state != "ok") return std::nullopt;
  // The key is sure to exist, since "ok" is given only to an object that contains it. The
  // reference points into r.
  const json& policy = (*r.answer)["policy"];
  json flat = json::object();
  if (policy.is_object()) {
    flat["projectId"] = policy.value("projectId", json(nullptr));
    flat["privacyMode"] = policy.value("privacyMode", json(nullptr));
    // Copied after the two fields above, so a `deployment` key of the same name replaces them.
    if (auto d = policy.find("deployment"); d != policy.end() && d->is_object())
      for (auto it = d->begin(); it != d->end(); ++it) flat[it.key()] = it.value();
  }
  flat["raw"] = policy;
  return flat;
}

std::optional<json> check_verified_change(const Node& node, const std::string& commit_sha) {
  if (commit_sha.empty() || commit_sha == "unknown") return std::nullopt;
  return client::soft_get(node, "/v1/verified-change/" + auth::percent_encode(commit_sha));
}

// In order: a node that cannot be asked, or has no policy for the project, allows (with a warning);
// a policy of "off" allows; "preferred" allows and notes missing evidence; any other mode requires
// accepted evidence for the commit, except that evidence that cannot be looked up for a given commit
// allows (fail-open). Refused: no commit given, or evidence that is not accepted.
json evaluate_deploy_gate(const Node& node, const std::string& tessaryn_project_id,
                          const std::optional<std::string>& commit_sha, const std::string& environment) {
  PolicyResolution resolution = resolve_policy_status(node, tessaryn_project_id);
  if (resolution.state == "offline") return offline_answer();
  if (resolution.state == "unregistered")
    return json{
        {"allowed", true}, {"mode", "vek_project_unregistered"}, {"warnings", json::array({kUnregisteredWarning})}};
  std::optional<json> policy = get_deployment_policy(node, tessaryn_project_id);
  // The policy was asked for a second time, so this answer can fail although the first was "ok";
  // the deploy is then allowed as offline.
  if (!policy) return offline_answer();

  std::string mode = "off";
  // A missing, non-string or empty value leaves the mode "off".
  if (auto m = policy->find("requireKestromVerification");
      m != policy->end() && m->is_string() && !m->get_ref<const std::string&>().empty())
    mode = m->get<std::string>();
  json warnings = json::array();
  // Only a JSON true counts; the text "true" or the number 1 does not compare equal to it.
  if (policy->value("requireStagingFirst", json(false)) == json(true) && environment == "production")
    warnings.push_back("Project policy prefers staging verification before production");
  if (mode == "off") return json{{"allowed", true}, {"mode", mode}, {"warnings", warnings}, {"policy", *policy}};

  bool sha_given = commit_sha && !commit_sha->empty();
  std::optional<json> verified = sha_given ? check_verified_change(node, *commit_sha) : std::nullopt;
  // is_object comes first because value() throws on any other JSON type.
  bool accepted = verified && verified->is_object() && verified->value("accepted", json(false)) == json(true);
  json verified_value = verified ? *verified : json(nullptr);

  if (mode == "preferred") {
    if (!accepted) warnings.push_back("No Kestrom verification evidence found for this commit (preferred policy)");
    return json{
        {"allowed", true}, {"mode", mode}, {"warnings", warnings}, {"policy", *policy}, {"verified", verified_value}};
  }
  if (accepted)
    return json{
        {"allowed", true}, {"mode", mode}, {"warnings", warnings}, {"policy", *policy}, {"verified", verified_value}};
  // "unknown" is a given commit too: check_verified_change returns none for it without asking, and
  // the deploy is allowed here. The answer has no `verified` key.
  if (!verified && sha_given) {
    warnings.push_back("Could not confirm Kestrom verification — allowing deploy (fail-open)");
    return json{{"allowed", true}, {"mode", mode}, {"warnings", warnings}, {"policy", *policy}};
  }
  // Left over are a missing commit, with `verified` null, and evidence that was found but not
  // accepted.
  return json{{"allowed", false},           {"mode", mode},          {"warnings", warnings}, {"policy", *policy},
              {"verified", verified_value}, {"error", kBlockedError}};
}

}  // namespace zom::vek
