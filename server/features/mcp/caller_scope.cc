/*
 * Runs a tool call's work for the tenant resolved from the call, or answers with a refusal when
 * that tenant owns nothing. An http::HttpError thrown by the work becomes a JSON answer here.
 */
#include "features/mcp/caller_scope.h"

#include "base/json_access.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "services/services.h"

namespace zom::mcp {

CallerScope caller_scope(const Call& c) {
  tenant::Tenant t = c.tenant();
  if (t.owns_nothing()) return {t, error_answer("Could not resolve organization membership")};
  return {t, std::nullopt};
}

json in_scope(const Call& c, const std::function<json(const tenant::Tenant&)>& work) {
  CallerScope scope = caller_scope(c);
  if (scope.refusal) return *scope.refusal;
  try {
    return work(scope.tenant);
  } catch (const http::HttpError& e) {
    // Rebuilt from status and detail, then status_code is added: a thrown 404 answers with
    // status_code 404. Other exception types pass through.
    return http::refusal_body(http::Envelope::Status,
                              http::HttpError(e.status(), e.detail()).with({{"status_code", e.status()}}));
  }
}

json error_answer(const std::string& text) { return http::status_error_body(text); }

const json& arg(const Call& c, const std::string& name) { return json_access::member(c.args, name); }

std::optional<std::string> text_arg(const Call& c, const std::string& name) { return json_access::text(c.args, name); }

}  // namespace zom::mcp
