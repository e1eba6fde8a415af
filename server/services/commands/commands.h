// The command reference library: user commands kept in the VEK node, factory commands shipped as
// front-matter files in `<data>/commands/factory/` (pushed into the node, and the list while it cannot
// be reached), and the pins, a local preference file per organisation. Plain functions taking the
// tenant whose commands they are.
//
//   json list = list_commands(s, tenant);       // {status, commands}
//   json pins = pin_command(s, tenant, "cmd-id");  // {status, pinned}
//
// Refusals are http::Refusal in the Message envelope ({status: "error", message}: "Not found", "Factory
// commands are read-only"); the node's own errors pass as plain http::HttpError.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "base/paths.h"
#include "base/tenant.h"
#include "services/knowledge/names.h"

namespace zom::knowledge {

// <data>/commands/factory and <data>/commands/pins.json, in the data folder of `dirs` (s.paths).
fs::path commands_factory_dir(const Paths& dirs);
fs::path pins_file(const Paths& dirs);

// The public command shape of a node record.
json public_command(const json& record);
// The seed: every readable `*.md` of the factory folder (not starting with "."), in file-name order, in
// the public shape with version 1, source "factory" and updated_at empty.
json seed_commands(const Paths& dirs);

// {status, commands, vek_available[, warning]}: the node's user commands and this product's factory
// ones, else the seed with the warning (vek::client::kOfflineText); a command not in the seed then
// answers 503 with that text.
json list_commands(Services& s, const tenant::Tenant& tenant);
// The command of exactly that id, when the list holds one.
std::optional<json> resolve_command(Services& s, const tenant::Tenant& tenant, const std::string& id);
// {status, command}; 404 "Not found".
json get_command(Services& s, const tenant::Tenant& tenant, const std::string& id);

// The fields of a create (all given, defaults filled in) or an update (only those given).
// {status, id}
json create_command(Services& s, const tenant::Tenant& tenant, const json& fields);
// {status}: 404 "Not found", 403 "Factory commands are read-only".
json update_command(Services& s, const tenant::Tenant& tenant, const std::string& id, const json& fields);
json delete_command(Services& s, const tenant::Tenant& tenant, const std::string& id);

// {status, pinned}: the list of the organisation's key ("__local__" without one).
json read_pins(const Paths& dirs, const tenant::Tenant& tenant);
// The command must resolve (404 "Not found"); added once.
json pin_command(Services& s, const tenant::Tenant& tenant, const std::string& id);
// Every occurrence removed, the file written in any case.
json unpin_command(const Paths& dirs, const tenant::Tenant& tenant, const std::string& id);

// {status, user {path, display_path}, factory {path, display_path}}; the factory folder is created.
json commands_data_location(const Paths& dirs, const tenant::Tenant& tenant);

// The older user folder `<Library>/commands/user`: each command file created in the node (unscoped) and
// deleted; a file the node could not take (503) stays for the next time. Never throws.
void migrate_legacy_commands(Services& s);
// Pushes the seed into the node (/v1/commands/factory); never throws.
void sync_factory_commands_to_vek(Services& s);

}  // namespace zom::knowledge
