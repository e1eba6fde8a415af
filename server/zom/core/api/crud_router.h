// Factory for a complete create-read-update-delete router over one table of the shared set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "router.h"
#include "../database/adapter.h"

namespace zom::crud {

// The main adapter of the factory's routers (start-up hands it over).
void set_db_adapter(std::shared_ptr<db::Adapter> adapter);

// Routes GET/POST `prefix/`, GET/PUT/DELETE `prefix/{item_id}`. Defaults: tags the prefix without its
// slashes, user_scoped true, writeable_fields every column except id, created_at and updated_at
// (user_id is never writeable), page_size 100.
http::Router make_crud_router(const std::string& table, const std::string& prefix,
                              std::optional<std::vector<std::string>> tags = std::nullopt, bool user_scoped = true,
                              std::optional<std::vector<std::string>> writeable_fields = std::nullopt,
                              int page_size = 100);

}  // namespace zom::crud
