// The operations of the script plugin routes as plain functions: run a plugin, install one from an
// archive, export one as a zip. Each answers the status code and JSON body the route sends.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/tenant.h"
#include "http/request.h"
#include "services/services.h"

namespace zom::plugins_api {

using json = nlohmann::ordered_json;

struct Outcome {
  int status = 200;
  json body;
};

// Most bytes kept of each of a run's output streams.
inline constexpr std::size_t kMaxRunOutput = 16 * 1024 * 1024;

// The interpreter of a manifest's `runtime`: "sh", "python3" (for "python" and "python3"), "node";
// "bash" for anything else.
std::string interpreter_of(const json& manifest);

// The text a value of `inputs` reaches a plugin as: text as it is, true and false as "True" and
// "False", anything else (numbers in decimal) as its JSON text.
std::string input_text(const json& value);

// POST /run with a validated PluginRunRequest body: the plugin's script run by its interpreter with
// its inputs and, when its manifest asks for it, the project context; 200 with the exit code, the
// captured output and the files it left in the run's upload session; 404, 400, 403 (a project folder
// or session folder the path rule of services/projects refuses for `tenant`), 408, 500 otherwise.
Outcome run_plugin(Services& s, const json& request, const tenant::Tenant& tenant);

// POST /install with the uploaded archive: its plugin (the shallowest plugin.json) put in place of any
// plugin of that id in the first root by one rename.
Outcome install_plugin(Services& s, const http::UploadedFile& archive_file);

// The zip of a plugin folder ("<id>/..." members, links left out) in a new temporary folder of `temp`
// (the context's temporary folder), which the caller removes once the file is sent.
struct ExportFile {
  std::filesystem::path folder;
  std::filesystem::path zip;
};
ExportFile export_plugin(const std::filesystem::path& temp, const std::filesystem::path& dir, const std::string& id);

}  // namespace zom::plugins_api
