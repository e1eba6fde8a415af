/*
 * Sends single HTTP exchanges to the VEK node and folds failed ones into empty values.
 * request_with_status builds the request from the node's environment and Library folder, sends it
 * and sorts the result; soft_request and its POST and GET forms narrow that to a parsed body or
 * nothing. Project registration reads an id out of such a body, while the deployment and health
 * reports look at the status alone. No answer is kept between calls, so they may come in any
 * order.
 */
#include "services/vek/bridge.h"

#include <fstream>
#include <sstream>

#include "base/file_text.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"

namespace zom::vek {

namespace {

auto& logger() { return log::named<"zom.vek_bridge">(); }

// Absent text becomes null, but a present empty string stays "", so the node can tell the two
// apart.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The limit is 400, not 300: a 204 or a 302 passes, a 400 does not, and neither does an answer
// without a status.
bool answered_ok(const StatusAnswer& a) { return a.status && *a.status < 400; }

// The replace handler puts U+FFFD in place of bytes that are not UTF-8; the library's default
// handler would throw on them, and a bad byte in a description would then break a best-effort
// call.
std::string dump(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string base_url(const Environment& env) {
  std::string v = env.vek_base_url;
  if (v.empty()) return kDefaultBaseUrl;
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string local_secret(const std::filesystem::path& library) {
  // Trimming matters because the text becomes a header value, where the newline that editors leave
  // at the end of a file must not appear.
  return str::trim(file_text::read(library / ".vek-local-secret").value_or(""));
}

StatusAnswer request_with_status(const Node& node, const std::string& method, const std::string& path,
                                 const std::optional<json>& body, std::chrono::milliseconds timeout) {
  outbound::HttpRequest req;
  req.method = method;
  req.url = base_url(node.env()) + path;
  req.timeout = timeout;
  if (body) {
    req.body = dump(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  std::string secret = local_secret(node.folders().library);
  if (!secret.empty() && outbound::may_carry_secret(req.url)) req.headers.emplace_back(kSecretHeader, secret);

  // Shared by the two cases that count as no answer, a failed exchange and a success body that
  // does not parse, so both are logged and come back without a status.
  auto unreachable = [&](const std::string& why) {
    logger()->debug("VEK {} {} unreachable: {}", method, path, redact::mask_sensitive_str(why));
    return StatusAnswer{};
  };
  outbound::HttpResult res = outbound::send(req);
  if (!res.ok()) return unreachable(std::string(outbound::failure_name(res.failure)) + ": " + res.error);
  // An empty body counts as {} before the status is looked at, so a bare 404 gives {404, {}},
  // while a 404 with plain text gives {404, none}.
  json parsed = res.body.empty() ? json::object() : json_reader::parse_or_discarded<json>(res.body);
  if (res.status >= 400) {
    if (parsed.is_discarded()) return StatusAnswer{res.status, std::nullopt};
    return StatusAnswer{res.status, std::move(parsed)};
  }
  // A 200 carrying an HTML page ends here and loses its status, so callers treat it like a node
  // that is down.
  if (parsed.is_discarded()) return unreachable("the answer is not JSON (HTTP " + std::to_string(res.status) + ")");
  return StatusAnswer{res.status, std::move(parsed)};
}

std::optional<json> soft_request(const Node& node, const std::string& method, const std::string& path,
                                 const std::optional<json>& body) {
  StatusAnswer a = request_with_status(node, method, path, body);
  if (!a.status || *a.status >= 400) return std::nullopt;
  return a.body;
}

std::optional<json> soft_post(const Node& node, const std::string& path, const json& body) {
  return soft_request(node, "POST", path, body);
}

std::optional<json> soft_get(const Node& node, const std::string& path) { return soft_request(node, "GET", path); }

std::optional<std::string> ensure_vek_project_registration(const Node& node, const ProjectRegistration& project) {
  json body = {{"name", project.name}, {"tessarynProjectId", project.tessaryn_project_id}};
  if (!project.description.empty()) body["description"] = project.description;
  if (!project.git_remote.empty()) body["gitRemote"] = outbound::without_user_info(project.git_remote);
  if (!project.created_by.empty()) body["createdBy"] = project.created_by;
  if (!project.tags.empty()) body["tags"] = project.tags;
  std::optional<json> answer = soft_post(node, "/v1/projects/ensure", body);
  if (!answer || !answer->is_object()) return std::nullopt;
  auto p = answer->find("project");
  if (p == answer->end() || !p->is_object()) return std::nullopt;
  auto id = p->find("id");
  if (id == p->end()) return std::nullopt;
  // The id may come as text or as a whole number: "p7" is returned as it is and 42 becomes "42".
  // An empty string, a fraction or null counts as no id.
  if (id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  if (id->is_number_integer()) return id->dump();
  return std::nullopt;
}

bool vek_record_deployment(const Node& node, const DeploymentEvent& event) {
  // The fallbacks repeat the struct's defaults because a caller may have set these fields to an
  // empty string. A payload that is not an object, such as an array, is replaced by {}.
  json body = {{"tessarynProjectId", text_or_null(event.tessaryn_project_id)},
               {"environment", event.environment.empty() ? "production" : event.environment},
               {"commitSha", event.commit_sha.empty() ? "unknown" : event.commit_sha},
               {"status", event.status},
               {"correlationId", text_or_null(event.correlation_id)},
               {"taskId", text_or_null(event.task_id)},
               {"payload", event.payload.is_object() ? event.payload : json::object()}};
  return answered_ok(request_with_status(node, "POST", "/v1/deployment-events", body));
}

bool vek_record_health(const Node& node, const HealthResult& result) {
  json body = {{"tessarynProjectId", text_or_null(result.tessaryn_project_id)},
               {"status", result.status},
               {"name", result.name.empty() ? "service" : result.name},
               {"detail", text_or_null(result.detail)},
               {"correlationId", text_or_null(result.correlation_id)}};
  return answered_ok(request_with_status(node, "POST", "/v1/health-results", body));
}

}  // namespace zom::vek
