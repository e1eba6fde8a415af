// What every tool shares: route calls in process with the caller's credentials, and the caller's organisation.
#include "features/mcp/tool.h"

#include "base/json_access.h"
#include "base/json_reader.h"
#include "http/app.h"
#include "http/error_bodies.h"
#include "services/vek/client.h"

namespace zom::mcp {

tenant::Tenant Call::tenant() const {
  if (!self_host) return tenant::Tenant::local();
  // Self-host mode (as the call carries it): the caller's organisation; without a caller, or for one
  // without an organisation, nobody.
  return s.auth.organisation_tenant_of(caller.value_or(auth::CurrentUser{}));
}

json Call::route(const std::string& method, const std::string& target, const json& body) const {
  http::LocalCall c;
  c.method = method;
  c.target = target;
  if (!body.is_null() && !(body.is_object() && body.empty())) c.body = body.dump();
  for (const char* name : {"Authorization", "Cookie"})
    if (auto v = request.header(name)) c.headers.emplace_back(name, *v);
  http::Response res = s.routes.call(c);
  const std::string& text = res.shared_body ? *res.shared_body : res.body;
  json parsed = json_reader::parse_or_discarded<json>(text);
  if (res.status >= 200 && res.status < 300) {
    if (parsed.is_discarded()) return http::status_error_body("Failed to decode response: not JSON");
    return parsed;
  }
  std::string error;
  if (parsed.is_object() && parsed.contains("detail")) error = json_access::as_text(parsed["detail"]);
  else if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
    error = parsed["error"].get<std::string>();
  else if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string())
    error = parsed["message"].get<std::string>();
  else error = text.empty() ? "HTTP " + std::to_string(res.status) : text;
  json out = http::status_error_body(error);
  // The reasons a route lists beside its message (each engine's, each file's) go along.
  if (parsed.is_object() && parsed.contains("errors") && parsed["errors"].is_array()) out["errors"] = parsed["errors"];
  return out;
}

json not_built(const std::string& tool, const std::string& feature) {
  return http::status_error_body(tool + " needs " + feature + ", which this build does not include yet.");
}

json offline_as_error(json answer) {
  bool offline = answer.is_object() && answer.contains("vek_available") && answer["vek_available"] == false;
  if (!offline && answer.is_object() && answer.value("status", "") == "error") {
    auto it = answer.find("error");
    offline = it != answer.end() && it->is_string() &&
              it->get<std::string>().find(vek::client::kOfflineText) != std::string::npos;
  }
  if (!offline) return answer;
  return {{"_tool_error", vek::client::kOfflineText}};
}

}  // namespace zom::mcp
