// What the content route families (notes, commands, knowledge) share: the caller's organisation, and
// answering their own refusals as {status: "error", message}.
//
//   return knowledge::answer(s, req, [&](const knowledge::Org& org) { return knowledge::note_folders(s.env, org); });
#pragma once

#include "auth/instance_mode.h"
#include "http/message_error.h"
#include "services/knowledge/refusal.h"
#include "services/services.h"

namespace zom::knowledge {

// None in local mode; in self-host mode the signed-in caller's organisation (401 "Could not resolve
// organization membership" without one; the route's guard has refused a caller who is not signed in).
inline std::optional<std::string> caller_org(Services& s, http::Request& req) {
  if (!auth::instance_mode::is_self_host_runtime(s.env)) return std::nullopt;
  return s.auth.tenant(req).require_org();
}

// Runs `work(org)` and answers its JSON; a Refusal answers {status: "error", message} with its status.
template <class Work>
http::Response answer(Services& s, http::Request& req, Work work) {
  try {
    return http::Response::json_body(work(caller_org(s, req)));
  } catch (const Refusal& r) {
    return http::message_error(r.status(), r.what());
  }
}

}  // namespace zom::knowledge
