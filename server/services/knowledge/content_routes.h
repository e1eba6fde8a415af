// What the content route families (notes, commands) share: the request's tenant (whose notes and
// commands the caller sees). Their own refusals are http::Refusal in the Message envelope
// ({status: "error", message}), which the frame answers as such; the node's errors keep the frame's.
//
//   return knowledge::answer(s, req, [&](const tenant::Tenant& t) { return knowledge::note_folders(s.env, t); });
#pragma once

#include "services/services.h"

namespace zom::knowledge {

// Runs `work(s.auth.tenant(req))` and answers its JSON. A self-host caller without an organisation is
// refused by the store (401 "Could not resolve organization membership"; vek::client::scope_of).
template <class Work>
http::Response answer(Services& s, http::Request& req, Work work) {
  const tenant::Tenant tenant = s.auth.tenant(req);
  return http::Response::json_body(work(tenant));
}

}  // namespace zom::knowledge
