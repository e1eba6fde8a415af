// What the content route families (notes, commands) share: the request's tenant (whose notes and
// commands the caller sees), and answering their own refusals as {status: "error", message}.
//
//   return knowledge::answer(s, req, [&](const tenant::Tenant& t) { return knowledge::note_folders(s.env, t); });
#pragma once

#include "http/message_error.h"
#include "services/knowledge/refusal.h"
#include "services/services.h"

namespace zom::knowledge {

// Runs `work(s.auth.tenant(req))` and answers its JSON; a Refusal answers {status: "error", message}
// with its status. A self-host caller without an organisation is refused by the store (401 "Could not
// resolve organization membership"; vek::client::scope_of).
template <class Work>
http::Response answer(Services& s, http::Request& req, Work work) {
  try {
    const tenant::Tenant tenant = s.auth.tenant(req);
    return http::Response::json_body(work(tenant));
  } catch (const Refusal& r) {
    return http::message_error(r.status(), r.what());
  }
}

}  // namespace zom::knowledge
