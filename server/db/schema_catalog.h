// Reads a database's own catalogue: which tables and columns exist.
#pragma once

#include <set>
#include <string>

#include "db/adapter.h"

namespace zom::db {

std::set<std::string> table_names(Session& s, Dialect d);
std::set<std::string> column_names(Session& s, Dialect d, const std::string& table);

}  // namespace zom::db
