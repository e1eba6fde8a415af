// The eight per-user workspace tables (lists, tasks, notes, categories, staff, calendar events,
// reminders, id mappings) under one configurable name prefix, and their row serialisation.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "db/tables.h"

namespace zom::storage {

using json = nlohmann::ordered_json;

// Refuses a prefix that is not a plain SQL identifier (letters, digits, "_"; not starting with a digit;
// at most 48 characters). Throws std::invalid_argument.
void check_table_prefix(const std::string& prefix);

// The prefix its setting names (ZOM_APP_TABLE_PREFIX, else QUORREL_TABLE_PREFIX: Environment::table_prefix),
// "app_workspace" when empty; validated (throws std::invalid_argument).
std::string table_prefix_from(const std::string& setting);

struct WorkspaceTableNames {
  std::string lists, tasks, notes, categories, staff, calendar_events, reminders, id_mappings;
};
WorkspaceTableNames workspace_table_names(const std::string& prefix);

// Name of the unique (resource_type, client_id) constraint of the id-mapping table.
std::string id_mapping_constraint(const std::string& prefix);

// Table definitions in the order lists, tasks, notes, categories, staff, calendar events, reminders,
// id mappings.
std::vector<db::Table> workspace_tables(const std::string& prefix);

// Adds the workspace tables to the shared table set so that every schema built from it carries them.
void register_models(const std::string& prefix);

// A stored row as the workspace rows are answered: every column in declaration order, date-times as
// ISO 8601, JSON values as they are, null as null, everything else as text ("True"/"False" for flags).
json serialise_row(const db::Table& table, const json& row);

}  // namespace zom::storage
