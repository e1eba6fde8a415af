/*
 * Serves shell commands to callers from two sources: the VEK node holds the records, and the seed
 * files on disk stand in for them while the node answers 503. Look-ups by id go through the full
 * list, and an update or delete first looks the command up, refuses factory ones and only then
 * writes to the node. Pins are kept apart from the commands, in one JSON file on disk that holds a
 * list per tenant scope. Seed and older user files are parsed by one reader, which feeds the
 * offline list, the push of factory entries and the migration into the node.
 */
#include "services/commands/commands.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "platform/state_file.h"
#include "services/knowledge/front_matter.h"
#include "services/knowledge/library.h"
#include "services/knowledge/operations.h"
#include "services/services.h"
#include "services/vek/client.h"

namespace zom::knowledge {

namespace ja = json_access;
using errors::Code;

namespace {

namespace client = vek::client;

auto& logger() { return log::named<"zom.commands">(); }

constexpr const char* kNotFound = "Not found";
constexpr const char* kReadOnly = "Factory commands are read-only";
constexpr const char* kLocalKey = "__local__";

// The fields a command carries besides its id, with their defaults.
const std::vector<std::pair<const char*, json>>& field_defaults() {
  // One table drives parsing, the public shape, the bodies sent to the node and the factory sync,
  // so a field added here passes through all of them. Tags, notes and the timestamps are not in it
  // and are handled by hand in each of those places.
  static const std::vector<std::pair<const char*, json>> d = {{"title", ""},           {"command", ""},
                                                              {"description", ""},     {"context", "local"},
                                                              {"category", "general"}, {"requires", json::array()},
                                                              {"dangerous", false}};
  return d;
}

std::string command_path(const std::string& id) { return "/v1/commands/" + auth::percent_encode(id); }

// .md files of a folder, not starting with ".", regular files only (links are not followed), by name.
std::vector<fs::path> command_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error_code overloads a missing folder gives an empty list instead of an exception,
  // and an error midway ends the scan with the files found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !str::ends_with(name, ".md")) continue;
    std::error_code sec;
    if (fs::is_regular_file(it->symlink_status(sec))) out.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting keeps the offline list and the pushed
  // entries in the same order from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// A command file as the node's record fields (the body as notesBody); none when it cannot be read.
std::optional<json> read_command_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  FrontMatter fm = parse_front_matter(buf.str());
  std::string stem = file.stem().string();
  json h = fm.header.is_object() ? fm.header : json::object();
  json rec = {{"id", kind_or(ja::member(h, "id"), stem)}};
  // An id that is empty or no string gives way to the file's stem: "backup.md" with an empty id is
  // known as "backup".
  if (!rec["id"].is_string() || rec["id"].get<std::string>().empty()) rec["id"] = stem;
  // The title is the one field that does not fall back to the table's default: it takes the file's
  // stem, so a command without a title still shows a name.
  for (const auto& [key, def] : field_defaults())
    rec[key] = kind_or(ja::member(h, key), key == std::string("title") ? json(stem) : def);
  rec["tags"] = kind_or(ja::member(h, "tags"), json::array());
  rec["created_at"] = kind_or(ja::member(h, "created_at"), "");
  rec["notesBody"] = str::trim(fm.body);
  return rec;
}

// The pins file's value as the current form: an object of lists by scope (an older file holds the
// whole instance's list alone); anything else reads as no pins.
json pins_object(const json& stored) {
  // A stored ["a","b"] becomes {"__local__": ["a","b"]}, so older pins stay with the tenant that
  // has no scope.
  if (stored.is_array()) return json{{kLocalKey, stored}};
  return stored.is_object() ? stored : json::object();
}

json pins_object(const Paths& dirs) {
  // A file that cannot be read shows as no pins. Only read_pins comes this way; change_pins works
  // on the value that state_file::update hands it.
  state_file::ReadResult r = state_file::read_checked(pins_file(dirs));
  return r.ok() ? pins_object(r.value) : json::object();
}

// The pins file's key of the tenant's list: the organisation's id, "__local__" for the whole instance.
std::string pins_key(const tenant::Tenant& tenant) { return client::scope_of(tenant).value_or(kLocalKey); }

// The result is a list even when the scope has no entry or a malformed one, so callers can search
// it and append to it without checking.
json pinned_of(const json& pins, const tenant::Tenant& tenant) {
  auto it = pins.find(pins_key(tenant));
  if (it == pins.end() || !it->is_array()) return json::array();
  return *it;
}

// Read, change the scope's list, write the whole file, under the file's lock.
json change_pins(const Paths& dirs, const tenant::Tenant& tenant, const std::function<void(json&)>& change) {
  json list;
  // Before the first pin the folder may not exist yet.
  fs::create_directories(pins_file(dirs).parent_path());
  state_file::update(pins_file(dirs), [&](json& stored) {
    json pins = pins_object(stored);
    list = pinned_of(pins, tenant);
    change(list);
    // Only this scope's list is replaced; the other scopes' lists are written back as they were
    // read. A file in the older form is saved as an object by its first change.
    pins[pins_key(tenant)] = list;
    stored = std::move(pins);
  });
  return {{"status", "ok"}, {"pinned", list}};
}

// Only an absent id becomes the 404 refusal. The 503 that resolve_command throws passes through,
// so an outage is not reported as a missing command.
json require_command(Services& s, const tenant::Tenant& tenant, const std::string& id) {
  auto found = resolve_command(s, tenant, id);
  if (!found) throw http::Refusal::message(Code::NotFound, kNotFound);
  return *found;
}

// With `all` the body is complete, defaults filling the gaps, as a create needs; without it only
// given fields are sent, so an update leaves the rest alone. Null counts as not given: {"title":
// "X", "notes": null} gives just {"title": "X"} for an update.
json node_fields(const json& fields, bool all) {
  json body = json::object();
  for (const auto& [key, def] : field_defaults())
    if (fields.contains(key) && !fields[key].is_null()) body[key] = fields[key];
    else if (all) body[key] = def;
  if (fields.contains("tags") && !fields["tags"].is_null()) body["tags"] = fields["tags"];
  else if (all) body["tags"] = json::array();
  // Callers say `notes`, the node's records say `notesBody`; public_command maps the name back.
  if (fields.contains("notes") && !fields["notes"].is_null()) body["notesBody"] = fields["notes"];
  else if (all) body["notesBody"] = "";
  return body;
}

}  // namespace

fs::path commands_factory_dir(const Paths& dirs) { return dirs.data / "commands" / "factory"; }
fs::path pins_file(const Paths& dirs) { return dirs.data / "commands" / "pins.json"; }

json public_command(const json& record) {
  json out = {{"id", kind_or(ja::member(record, "id"), "")}};
  for (const auto& [key, def] : field_defaults()) out[key] = kind_or(ja::member(record, key), def);
  // A record without a source counts as the user's, which lets update_command and delete_command
  // through.
  out["source"] = kind_or(ja::member(record, "source"), "user");
  out["tags"] = kind_or(ja::member(record, "tags"), json::array());
  out["notes"] = kind_or(ja::member(record, "notesBody"), "");
  out["created_at"] = kind_or(ja::member(record, "created_at"), "");
  out["updated_at"] = kind_or(ja::member(record, "updated_at"), "");
  return out;
}

json seed_commands(const Paths& dirs) {
  json out = json::array();
  for (const fs::path& file : command_files(commands_factory_dir(dirs))) {
    auto rec = read_command_file(file);
    if (!rec) continue;
    json c = public_command(*rec);
    // The files carry no source, and public_command would have made it "user"; the read-only check
    // depends on this value.
    c["source"] = "factory";
    c["updated_at"] = "";
    c["version"] = 1;
    out.push_back(std::move(c));
  }
  return out;
}

json list_commands(Services& s, const tenant::Tenant& tenant) {
  json commands = json::array();
  bool from_node = true;
  try {
    json answer = client::request(s.vek, "GET", client::with_scope("/v1/commands", tenant));
    if (answer.contains("entries") && answer["entries"].is_array())
      for (const auto& e : answer["entries"])
        if (is_tessaryns(e)) commands.push_back(public_command(e));
  } catch (const http::HttpError& e) {
    // Only 503 means the node is out of reach. Any other error goes to the caller, not hidden
    // behind a list of factory commands.
    if (e.status() != 503) throw;
    commands = seed_commands(s.paths);
    from_node = false;
  }
  json out = {{"status", "ok"}, {"commands", commands}, {"vek_available", from_node}};
  if (!from_node) out["warning"] = client::kOfflineText;
  return out;
}

std::optional<json> resolve_command(Services& s, const tenant::Tenant& tenant, const std::string& id) {
  // Each look-up fetches the whole list again, so it sees the same filter and the same offline
  // fallback as list_commands.
  json list = list_commands(s, tenant);
  for (const auto& c : list["commands"])
    if (c["id"] == id) return c;
  // Without the node only the factory commands are known: another one is out of reach, not missing.
  if (!list.value("vek_available", true)) throw http::HttpError(503, client::kOfflineText);
  // Reached only when the node has answered, so an empty result really means there is no such
  // command.
  return std::nullopt;
}

json get_command(Services& s, const tenant::Tenant& tenant, const std::string& id) {
  return {{"status", "ok"}, {"command", require_command(s, tenant, id)}};
}

json create_command(Services& s, const tenant::Tenant& tenant, const json& fields) {
  client::require_vek_or_fail_fast(s.vek);
  json answer = client::request(s.vek, "POST", client::with_scope("/v1/commands", tenant), node_fields(fields, true));
  json entry = answer.contains("entry") && answer["entry"].is_object() ? answer["entry"] : json::object();
  // The id is null when the node's answer holds no entry object or the entry has no id.
  return {{"status", "ok"}, {"id", entry.contains("id") ? entry["id"] : json(nullptr)}};
}

json update_command(Services& s, const tenant::Tenant& tenant, const std::string& id, const json& fields) {
  // While the node is away a factory command is still found in the seed files and refused with
  // 403; any other id has already ended in 503.
  if (require_command(s, tenant, id)["source"] == "factory") throw http::Refusal::message(Code::Forbidden, kReadOnly);
  client::require_vek_or_fail_fast(s.vek);
  try {
    client::request(s.vek, "PUT", client::with_scope(command_path(id), tenant), node_fields(fields, false));
  } catch (const http::HttpError& e) {
    // The command can vanish between the look-up and the write; the caller then gets the same
    // refusal as for an unknown id.
    if (e.status() == 404) throw http::Refusal::message(Code::NotFound, kNotFound);
    throw;
  }
  return {{"status", "ok"}};
}

json delete_command(Services& s, const tenant::Tenant& tenant, const std::string& id) {
  if (require_command(s, tenant, id)["source"] == "factory") throw http::Refusal::message(Code::Forbidden, kReadOnly);
  client::require_vek_or_fail_fast(s.vek);
  try {
    client::request(s.vek, "DELETE", client::with_scope(command_path(id), tenant));
  } catch (const http::HttpError& e) {
    if (e.status() == 404) throw http::Refusal::message(Code::NotFound, kNotFound);
    throw;
  }
  return {{"status", "ok"}};
}

json read_pins(const Paths& dirs, const tenant::Tenant& tenant) {
  return {{"status", "ok"}, {"pinned", pinned_of(pins_object(dirs), tenant)}};
}

json pin_command(Services& s, const tenant::Tenant& tenant, const std::string& id) {
  // Throws before the pins file is touched, so an unknown id is never pinned.
  require_command(s, tenant, id);
  return change_pins(s.paths, tenant, [&](json& list) {
    // Pinning twice leaves one entry in its old place; a new pin goes to the end.
    if (std::find(list.begin(), list.end(), json(id)) == list.end()) list.push_back(id);
  });
}

json unpin_command(const Paths& dirs, const tenant::Tenant& tenant, const std::string& id) {
  // The id is not looked up, unlike in pin_command: a pin whose command is gone can still be
  // removed, and the node is not needed.
  return change_pins(dirs, tenant, [&](json& list) {
    json kept = json::array();
    for (const auto& v : list)
      if (v != json(id)) kept.push_back(v);
    // Every equal entry goes and the others keep their order: ["a","b","a"] without "a" is ["b"].
    list = kept;
  });
}

json commands_data_location(const Paths& dirs, const tenant::Tenant& tenant) {
  fs::path factory = commands_factory_dir(dirs);
  std::error_code ec;
  // Created so that the folder shown to the user exists; a failure is ignored, as the path is
  // reported either way.
  fs::create_directories(factory, ec);
  fs::path user = dirs.library / "commands";
  std::string shown = "VEK (" + display_path(user, dirs.home);
  // For a scope "acme" the path ends in commands/acme and the text in "/acme, via VEK)"; without a
  // scope both stop at commands.
  if (auto scope = client::scope_of(tenant)) {
    user /= *scope;
    shown += "/" + *scope;
  }
  return {{"status", "ok"},
          {"user", {{"path", user.string()}, {"display_path", shown + ", via VEK)"}}},
          {"factory", {{"path", factory.string()}, {"display_path", display_path(factory, dirs.home)}}}};
}

void migrate_legacy_commands(Services& s) {
  fs::path folder = s.paths.library / "commands" / "user";
  std::error_code ec;
  // The status is that of the entry itself, so a link in the folder's place is left alone, as is a
  // missing folder.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  int count = 0;
  for (const fs::path& file : command_files(folder)) {
    auto rec = read_command_file(file);
    if (!rec) continue;
    json body = *rec;
    body.erase("id");
    if (body["created_at"] == "") body["created_at"] = nullptr;
    try {
      client::request(s.vek, "POST", "/v1/commands", body);
    } catch (const http::HttpError& e) {
      // The file stays where it is for a later run, and the next one is tried.
      if (e.status() == 503) continue;
      logger()->warn("commands_api: legacy migration stopped at " + file.filename().string() + ": " + e.what());
      // Only keeps the closing log line from appearing; files sent before this one have already
      // been moved.
      count = 0;
      break;
    } catch (const std::exception& e) {
      logger()->warn("commands_api: legacy migration stopped at " + file.filename().string() + ": " + e.what());
      count = 0;
      break;
    }
    // Removed only after the node has taken the record, because until then the file may be the
    // only copy.
    fs::remove(file, ec);
    ++count;
  }
  // Files that were skipped, such as dot files or other suffixes, keep the folder in place.
  if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
  if (count > 0) logger()->info("commands_api: migrated " + std::to_string(count) + " command(s) to VEK");
}

void sync_factory_commands_to_vek(Services& s) {
  json entries = json::array();
  for (const fs::path& file : command_files(commands_factory_dir(s.paths))) {
    auto rec = read_command_file(file);
    if (!rec) continue;
    // The id is sent along, unlike in create_command, and comes from the same reader as in
    // seed_commands, so a factory command has the same id with and without the node.
    json e = {{"id", (*rec)["id"]}};
    for (const auto& [key, def] : field_defaults()) e[key] = (*rec)[key];
    e["tags"] = (*rec)["tags"];
    e["notesBody"] = (*rec)["notesBody"];
    e["created_at"] = (*rec)["created_at"];
    e["updated_at"] = "";
    e["version"] = 1;
    entries.push_back(std::move(e));
  }
  client::sync_factory_entries(s.vek, "/v1/commands/factory", entries);
}

}  // namespace zom::knowledge
