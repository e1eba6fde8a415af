// Complete create-read-update-delete routes over one table of the shared set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/router.h"
#include "services/services.h"

namespace zom::crud {

struct CrudOptions {
  // OpenAPI tags; default: the prefix without its slashes.
  std::optional<std::vector<std::string>> tags;
  // Rows limited to the caller's (when the table has a user_id column).
  bool user_scoped = true;
  // Columns a body may set; default: every column except id, created_at and updated_at. user_id never.
  std::optional<std::vector<std::string>> writeable_fields;
  int page_size = 100;
};

// Adds GET/POST `prefix/` and GET/PUT/DELETE `prefix/{item_id}` to `router`.
void add_crud_routes(http::Router& router, Services& services, const std::string& table, const std::string& prefix,
                     const CrudOptions& options = {});

}  // namespace zom::crud
