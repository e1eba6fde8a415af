/*
 * Turns one name prefix into the workspace table definitions, and stored rows into the JSON they
 * are answered as. workspace_table_names checks the prefix and derives the names, workspace_tables
 * builds on them, and register_models passes the result to the shared set, so a bad prefix throws
 * before any definition exists. serialise_row needs no prefix: the columns of the table it is
 * given and their types steer it.
 */
#include "services/storage/workspace_tables.h"

#include <stdexcept>

namespace zom::storage {

using db::col;
using db::ColType;
using namespace db::col_types;

namespace {

// Calendar dates are kept as "YYYY-MM-DD" text.
constexpr ColType D = ColType::kText;

}  // namespace

void check_table_prefix(const std::string& prefix) {
  // The cast to unsigned char matters here and below: the character tests are undefined for a
  // negative char, which a byte of UTF-8 text can be. "ws_2024" passes, "2024_ws" fails on its
  // first character and "my-app" on the hyphen.
  bool ok = !prefix.empty() && prefix.size() <= 48 && !std::isdigit(static_cast<unsigned char>(prefix[0]));
  for (char c : prefix)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) ok = false;
  if (!ok)
    throw std::invalid_argument("Invalid workspace table prefix '" + prefix +
                                "': use letters, digits and '_' (not starting with a digit, at most 48 characters)");
}

std::string table_prefix_from(const std::string& setting) {
  // Nothing is trimmed: a setting of one space is not empty, so it reaches the check and is
  // refused instead of giving the default.
  std::string p = setting.empty() ? "app_workspace" : setting;
  check_table_prefix(p);
  return p;
}

// Index names are shared by the whole database file, so a prefix other than the default gets its own
// constraint name: a file that already holds the default tables can then take a second set.
std::string id_mapping_constraint(const std::string& prefix) {
  // The prefix "team" gives "uq_team_id_mappings_resource_client". It is not checked here;
  // workspace_tables has done that through workspace_table_names before it calls this.
  if (prefix == "app_workspace") return "uq_id_mappings_resource_client";
  return "uq_" + prefix + "_id_mappings_resource_client";
}

WorkspaceTableNames workspace_table_names(const std::string& prefix) {
  check_table_prefix(prefix);
  // Filled by position, so the order must match the members of WorkspaceTableNames. All of them
  // are strings: a swapped pair would still compile and give tables each other's names.
  return {prefix + "_lists", prefix + "_tasks",           prefix + "_notes",     prefix + "_categories",
          prefix + "_staff", prefix + "_calendar_events", prefix + "_reminders", prefix + "_id_mappings"};
}

std::vector<db::Table> workspace_tables(const std::string& prefix) {
  auto n = workspace_table_names(prefix);
  std::vector<db::Table> out;
  // The index name is built from the full table name and so carries the prefix, as in
  // "idx_app_workspace_lists_project_id".
  out.push_back(db::make_table(n.lists,
                               {col("name", T).not_null(), col("project_id", T), col("icon", T).def("List"),
                                col("description", LT), col("header_image_url", T), col("is_project", B).def(false),
                                col("color", T).def("#3B82F6"), col("is_archived", B).def(false)},
                               {{"idx_" + n.lists + "_project_id", {"project_id"}, false}}));
  out.push_back(db::make_table(
      n.tasks,
      {col("title", T).not_null(), col("description", LT), col("status", T).def("to-do"),
       col("completed", B).def(false), col("due", D), col("due_date", D), col("priority", T), col("notes", LT),
       col("url", T), col("list_id", T).not_null(), col("category_id", T), col("member", T), col("attachments", J),
       col("tags", J), col("is_archived", B).def(false), col("amount", T), col("manual_order", I).def(0)}));
  out.push_back(db::make_table(
      n.notes, {col("title", T).not_null(), col("content", LT).not_null(), col("url", T), col("attachments", J),
                col("header_image_url", T), col("list_id", T), col("tags", J), col("is_archived", B).def(false)}));
  out.push_back(db::make_table(n.categories, {col("list_id", T).not_null(), col("name", T).not_null()}));
  out.push_back(
      db::make_table(n.staff, {col("list_id", T), col("name", T).not_null(), col("is_global", B).def(false)}));
  out.push_back(db::make_table(
      n.calendar_events,
      {col("title", T).not_null(), col("description", LT), col("event_date", D).not_null(), col("event_time", T),
       col("start_time", DT), col("end_time", DT), col("all_day", B).def(false), col("location", T), col("note", LT),
       col("recurrence_id", T), col("recurrence_frequency", T), col("recurrence_until", D), col("recurrence", J),
       col("attendees", J), col("is_archived", B).def(false)}));
  out.push_back(
      db::make_table(n.reminders, {col("title", T).not_null(), col("remind_date", D).not_null(), col("remind_time", T),
                                   col("status", T).def("pending"), col("snooze_until", I)}));
  // One client_id may occur under two resource types, but not twice under one.
  out.push_back(db::make_table(
      n.id_mappings,
      {col("resource_type", T).not_null(), col("client_id", T).not_null(), col("server_id", T).not_null()},
      {{id_mapping_constraint(prefix), {"resource_type", "client_id"}, true}}));
  return out;
}

void register_models(const std::string& prefix) {
  // The returned vector lives until the loop ends, so its tables can be moved out.
  for (auto& t : workspace_tables(prefix)) db::register_table(std::move(t));
}

namespace {

// Strings go out without the quotes dump() would add, and flags are capitalised where dump() would
// write "true"; the number 5 becomes "5".
std::string text_form(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

}  // namespace

json serialise_row(const db::Table& table, const json& row) {
  json out = json::object();
  for (const auto& c : table.columns) {
    // The columns lead, not the row: a key without a column is dropped and a missing one is
    // answered as null. contains() has to come first, as [] on a const object requires the key to
    // exist.
    json v = row.contains(c.name) ? row[c.name] : json(nullptr);
    if (v.is_null()) {
      out[c.name] = nullptr;
      continue;
    }
    switch (c.type) {
      case ColType::kDateTime: {
        std::string s = text_form(v);
        // "2024-05-01 09:30:00" has its space at index 10 and becomes "2024-05-01T09:30:00". A
        // bare date is 10 characters long and stays as it is.
        if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
        out[c.name] = s;
        break;
      }
      case ColType::kJson: {
        json parsed = db::json_column(v);
        // Only arrays and objects stay JSON; a scalar is answered as text, so a stored 5 becomes
        // "5".
        out[c.name] = (parsed.is_array() || parsed.is_object()) ? parsed : json(text_form(parsed));
        break;
      }
      // A flag may arrive as a number, text or a JSON boolean. Any number but 0 is "True"; of
      // texts only "1" and "True" are.
      case ColType::kBoolean:
        if (v.is_number()) out[c.name] = v.get<double>() != 0 ? "True" : "False";
        else if (v.is_string())
          out[c.name] = (v.get<std::string>() == "1" || v.get<std::string>() == "True") ? "True" : "False";
        else out[c.name] = text_form(v);
        break;
      default: out[c.name] = text_form(v);
    }
  }
  return out;
}

}  // namespace zom::storage
