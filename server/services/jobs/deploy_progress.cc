/*
 * Describes the deploy job table and masks its records in two passes, first by key name through
 * the whole record, then by content in the free-text fields.
 */
#include "services/jobs/deploy_progress.h"

#include "base/redact.h"
#include "services/remote/secret_hygiene.h"

namespace zom::jobs {

TableSpec deploy_progress_spec() {
  return TableSpec{
      .name = kDeployProgress,
      .active_statuses = {"starting", "deploying", "running", "in_progress"},
      .mask = mask_deploy_progress,
  };
}

json mask_deploy_progress(const json& record) {
  json out = redact::mask_sensitive_dict(record);
  // The lookups below need an object; any other value leaves with the first pass only.
  if (!out.is_object()) return out;
  if (auto it = out.find("log"); it != out.end() && it->is_array())
    for (auto& line : *it)
      if (line.is_string()) line = remote::redact_deploy_output(line.get_ref<const std::string&>());
  for (const char* key : {"current", "error"})
    if (auto it = out.find(key); it != out.end() && it->is_string())
      *it = remote::redact_deploy_output(it->get_ref<const std::string&>());
  return out;
}

}  // namespace zom::jobs
