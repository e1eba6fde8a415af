/*
 * Resolves the project folder named in a request and answers 403 where a route may not use it.
 * Resolving comes first, because check_stays_inside compares a resolved inner folder with
 * `project`, which must be resolved too.
 */
#include "features/project_tools/project_folder.h"

#include "auth/instance_mode.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/deploy/job_flow.h"
#include "services/projects/allowed_roots.h"

namespace zom::project_tools {

namespace fs = std::filesystem;

fs::path resolve_folder(const std::string& text, const fs::path& home) {
  fs::path p = fs::absolute(app_paths::expand_user(text, home));
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  // If links cannot be resolved, for instance in a loop, the path is only tidied as text.
  return ec ? p.lexically_normal() : r;
}

void check_project_folder(Services& s, http::Request& req, const fs::path& folder, bool writes) {
  bool self_host = s.instance_mode.self_host();
  if (!self_host && !writes) return;  // a local folder picker browses the whole machine
  bool administrator = false;
  if (self_host) {
    auto caller = s.auth.get_optional_current_user(req);
    // Without a signed-in caller this stays false.
    administrator = caller && s.auth.is_administrator(*caller);
  }
  if (auto why = projects::path_refusal(
          s, folder.string(), s.auth.tenant(req),
          {.what = "Project folder", .project_folder = true, .writes = writes, .administrator = administrator}))
    throw http::HttpError(403, *why);
}

void check_stays_inside(Services& s, const fs::path& project, const fs::path& inner) {
  if (!s.instance_mode.self_host()) return;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(inner, ec);
  // A folder that cannot be resolved is refused as well.
  if (ec || !app_paths::lies_within(resolved, project))
    throw http::HttpError(403, "Linked folder leaves the project folder: " + inner.string());
}

}  // namespace zom::project_tools
