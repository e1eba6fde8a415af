// Calling one MCP tool in a test as the frame does: the tool found by name, its arguments with the
// declared defaults filled in, and the MCP request (with its credentials) it runs for.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "base/tenant_testing.h"
#include "features/mcp/tool.h"

namespace zom::mcp::testing {

inline const Tool& tool_named(const std::vector<Tool>& tools, const std::string& name) {
  for (const Tool& t : tools)
    if (t.name == name) return t;
  throw std::out_of_range("no tool " + name);
}

// A local-mode caller, or a self-host one (`caller` set).
struct Caller {
  std::optional<auth::CurrentUser> user;
  bool is_admin = true;
  std::string bearer;  // sent along on route calls
};

class ToolRunner {
 public:
  ToolRunner(Services& s, std::vector<Tool> tools) : s_(s), tools_(std::move(tools)) {}

  const std::vector<Tool>& tools() const { return tools_; }

  json run(const std::string& name, json args = json::object(), const Caller& caller = {}) const {
    const Tool& t = tool_named(tools_, name);
    for (const Arg& a : t.args)
      if (!args.contains(a.name) && !a.required) args[a.name] = a.default_value;
    http::Request req;
    req.method = "POST";
    req.path = "/mcp";
    req.client = "127.0.0.1";
    req.headers.emplace_back("Host", "127.0.0.1");
    if (!caller.bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + caller.bearer);
    Call c{s_, req, std::move(args), caller.user, caller.user.has_value(), caller.user ? caller.is_admin : true};
    return t.run(c);
  }

 private:
  Services& s_;
  std::vector<Tool> tools_;
};

// A self-host caller of an organisation.
inline Caller member_of(const std::string& org, bool is_admin, const std::string& bearer = "") {
  auth::CurrentUser u;
  u.username = "user-" + org;
  u.user_id = "id-" + org;
  u.org_id = org;
  u.is_admin = is_admin;
  return Caller{u, is_admin, bearer};
}

}  // namespace zom::mcp::testing
