// The administrator rule of the server-edition routes (remote install, the agent-tool gate, agent roles):
// in local mode everyone passes; in self-host mode the caller must be signed in and an administrator
// (auth::Authenticator::is_administrator: by its record or through the role table of the configuration).
#pragma once

#include <optional>
#include <string>

#include "auth/current_user.h"
#include "http/request.h"
#include "http/router.h"

namespace zom {
class Services;
}

namespace zom::server_edition {

// The texts a route answers for the two refusals.
struct AdminRule {
  std::string sign_in;    // 401
  std::string not_admin;  // 403
};

// The rule of the remote-install routes: 401 "Sign in required to use remote server install.", 403 "Only
// administrators can use remote server install.".
const AdminRule& remote_install_rule();
// The plain texts of the reconcile and knowledge-capture routes: 401 "Sign in required.", 403
// "Administrators only.".
const AdminRule& admin_only_rule();

// Declares the rule on a route (Scope::SelfHostAdmin with the rule's texts), so the frame checks it
// before the handler and the API document shows it.
http::Route& guard(http::Route& route, const AdminRule& rule = remote_install_rule());

// Local mode: none (nobody is asked). Self-host: the admitted administrator; throws http::HttpError
// 401/403 with the rule's texts otherwise.
std::optional<auth::CurrentUser> require_admin_if_self_host(Services& s, http::Request& req,
                                                            const AdminRule& rule = remote_install_rule());

}  // namespace zom::server_edition
