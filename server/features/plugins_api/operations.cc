/*
 * Runs, installs and exports script plugins, and reports run and install results as a status with
 * a JSON body. A run resolves the plugin and its script, turns the request into arguments,
 * environment and working folder, puts project and session folders through the path rule, and
 * starts the process after that; the files in the session are noted beforehand so that new ones
 * can be told apart. An install unpacks into a temporary folder, checks the manifest, copies the
 * plugin beside its final place and renames it in. Temporary folders are held by WorkFolder
 * objects, so early returns and exceptions clean them up.
 */
#include "features/plugins_api/operations.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <utility>

#include "auth/instance_mode.h"
#include "base/encoding.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "features/plugins_api/discovery.h"
#include "features/plugins_api/uploads.h"
#include "http/error_bodies.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"
#include "platform/temp_folder.h"
#include "services/archive/folder_archive.h"
#include "services/archive/safe_extract.h"
#include "services/projects/allowed_roots.h"

namespace zom::plugins_api {

namespace fs = std::filesystem;
namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.plugins">(); }

Outcome error(int status, const std::string& text, const json& more = json::object()) {
  return {status, http::status_error_body(text, more)};
}

// A script may print any bytes, while JSON strings have to be valid UTF-8.
std::string decoded(const std::string& bytes) { return utf8::repaired(bytes); }

// A folder of its own in a parent folder (made when missing), removed with what is left in it with this object.
using WorkFolder = app_paths::TempFolder;

// The manifest's time limit: a positive number of seconds, else 60; `label` as the manifest writes it.
struct TimeLimit {
  std::chrono::milliseconds limit{60000};
  std::string label = "60";
};
// A limit of 1.5 gives 1500 ms with the label "1.5"; 0.0001 would round to 0 ms and is raised to
// 1. Values above seven days are held at 604,800,000 ms, though the label keeps the manifest's
// number.
TimeLimit time_limit_of(const json& manifest) {
  const json& t = ja::member(manifest, "timeout");
  // Written as !(x > 0) so that a NaN is refused along with zero and negative numbers.
  if (!t.is_number() || !(t.get<double>() > 0) || !std::isfinite(t.get<double>())) return {};
  // Capped while still a double, because rounding a huge value straight to an integer would
  // overflow.
  double ms = std::min(t.get<double>() * 1000.0, 7.0 * 24 * 3600 * 1000);
  return {std::chrono::milliseconds(std::max<long long>(1, std::llround(ms))), t.dump()};
}

// An environment entry is stored as NAME=value ending in a NUL, so a name holding either character
// would be split or cut short.
bool valid_variable_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '=' || c == '\0') return false;
  return true;
}

// The context keys of a run request, as the variable each one sets.
constexpr std::pair<const char*, const char*> kContextVariables[] = {{"TESSARYN_PROJECT_DIR", "projectFolder"},
                                                                     {"TESSARYN_PROJECT_NAME", "projectName"},
                                                                     {"TESSARYN_DOMAIN", "domain"},
                                                                     {"TESSARYN_SERVER_HOST", "serverHost"},
                                                                     {"TESSARYN_SERVER_USER", "serverUser"},
                                                                     {"TESSARYN_ZOM_PORT", "zomPort"}};

// A context member's value as the run gets it: "" when missing or null.
std::string context_text(const json& v) { return v.is_null() ? "" : input_text(v); }

// Files directly in `extracted`, or below: the folder of the shallowest plugin.json (ties in name order).
std::optional<fs::path> shallowest_manifest_folder(const fs::path& extracted) {
  // Searches one depth at a time: the whole of a level is checked before anything below it, so
  // "b/plugin.json" wins over "a/x/plugin.json", and between "a/plugin.json" and "b/plugin.json"
  // the first is taken.
  std::deque<fs::path> level = {extracted};
  while (!level.empty()) {
    std::deque<fs::path> next;
    for (const fs::path& dir : level) {
      std::error_code ec;
      // The status of the entry itself is asked for, so a link named plugin.json does not mark a
      // plugin folder.
      if (fs::symlink_status(dir / "plugin.json", ec).type() == fs::file_type::regular) return dir;
      std::vector<fs::path> subs;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // Linked folders are not entered, which keeps the search inside the extracted tree and
        // free of link cycles.
        if (it->symlink_status(sec).type() == fs::file_type::directory) subs.push_back(it->path());
      }
      std::sort(subs.begin(), subs.end());
      next.insert(next.end(), subs.begin(), subs.end());
    }
    level = std::move(next);
  }
  return std::nullopt;
}

// Puts `staged` (a folder of the root) in place of `target` in one rename: exchanged with an existing
// one, which is then removed.
void put_in_place(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  // An exchange needs both paths to exist, so a first install takes a plain rename.
  if (fs::symlink_status(target, ec).type() == fs::file_type::not_found) {
    fs::rename(staged, target);
    return;
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
    throw std::runtime_error("cannot replace " + target.string() + ": " + std::strerror(errno));
  // After the exchange the staged path holds the old plugin. The new one is already in place, so a
  // failure to delete the old one is logged and does not fail the install.
  fs::remove_all(staged, ec);  // the replaced plugin
  if (ec) logger()->warn("The replaced plugin folder {} was not removed: {}", staged.string(), ec.message());
}

}  // namespace

// The result is one of four fixed names, so the text of `runtime` itself does not become part of
// the command.
std::string interpreter_of(const json& manifest) {
  std::string runtime = ja::text(manifest, "runtime").value_or("bash");
  if (runtime == "sh") return "sh";
  if (runtime == "python" || runtime == "python3") return "python3";
  if (runtime == "node") return "node";
  return "bash";
}

// The number 3 becomes "3", a list becomes compact JSON such as [1,2], and null becomes "null".
// Invalid UTF-8 inside a dumped value is replaced, where the default handling would throw.
std::string input_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The run's inputs as its manifest declares them: files as arguments, every other value as
// PLUGIN_INPUT_<ID> in its environment.
void add_inputs(process::SpawnSpec& program, const json& manifest, const json& inputs) {
  const json& descriptors = ja::member(manifest, "inputs");
  if (!descriptors.is_array() || !inputs.is_object()) return;
  // The manifest leads: inputs it does not declare are ignored, and file arguments follow the
  // order of its descriptors, not that of the request.
  for (const json& d : descriptors) {
    std::optional<std::string> id = ja::text(d, "id");
    // Indexing a const JSON object requires the key to exist, so this check has to come before the
    // access below.
    if (!id || !inputs.contains(*id)) continue;
    const json& value = inputs[*id];
    if (ja::text(d, "type").value_or("") == "files") {
      if (value.is_array()) {
        // Each element becomes an argument of its own after the script path, so names with blanks
        // stay whole. An empty list or a null adds nothing.
        for (const json& v : value) program.argv.push_back(input_text(v));
      } else if (!value.is_null()) {
        program.argv.push_back(input_text(value));
      }
      continue;
    }
    // The id "target" sets PLUGIN_INPUT_TARGET. Ids that differ only in ASCII case share one
    // variable, and the later descriptor wins.
    std::string name = "PLUGIN_INPUT_" + str::upper(*id);
    if (valid_variable_name(name)) program.extra_env[name] = input_text(value);
  }
}

// The files the run left in its session folder, each with its download address.
json new_outputs(const fs::path& session, const fs::path& uploads, const std::set<std::string>& before) {
  json output_files = json::array();
  // lexically_relative works on text alone and resolves no links, so the session path must begin
  // with this canonical spelling for the result to be a path below the uploads folder.
  fs::path base = fs::canonical(uploads);
  for (const std::string& name : regular_files(session)) {
    // Compared by name: a file that was there before is left out even when the run has rewritten
    // it.
    if (before.count(name)) continue;
    std::error_code ec;
    auto size = fs::file_size(session / name, ec);
    // A file that vanishes between the listing and this call is left out.
    if (ec) continue;
    std::string relative = (session / name).lexically_relative(base).generic_string();
    std::string url = "/api/plugins/download-output/";
    for (const std::string& part : str::split(relative, '/')) {
      // The address already ends in a slash, so one is added only between parts: "s1/out.txt"
      // gives "/api/plugins/download-output/s1/out.txt". Encoding part by part keeps those slashes
      // as separators.
      if (url.back() != '/') url += '/';
      url += auth::percent_encode(part);
    }
    output_files.push_back({{"name", name}, {"url", url}, {"size", size}});
  }
  return output_files;
}

}  // namespace

// Refusals come before the process starts, so a 400, 403 or 404 means nothing was run.
Outcome run_plugin(Services& s, const json& request, const tenant::Tenant& tenant) {
  const std::string plugin_id = ja::text(request, "plugin_id").value_or("");
  std::optional<Plugin> plugin = find_plugin(s, plugin_id);
  if (!plugin) return error(404, "Plugin '" + plugin_id + "' not found or has invalid manifest.");
  const json& manifest = plugin->manifest;
  std::string script_name = ja::text(manifest, "script").value_or("");
  // Goes through the containment check, so a script path leading out of the plugin folder is
  // answered like a missing one. A manifest without `script` gives an empty name and ends here
  // too.
  std::optional<fs::path> script = contained_file(plugin->dir, script_name);
  if (!script) return error(400, "Script '" + script_name + "' not found in plugin directory.");

  process::SpawnSpec program;
  std::string interpreter = interpreter_of(manifest);
  program.argv = {interpreter, script->string()};
  add_inputs(program, manifest, ja::member(request, "inputs"));

  // The default working folder; the project folder replaces it below when the manifest asks for
  // the context and that folder exists.
  program.cwd = plugin->dir;
  const json& context = ja::member(request, "project_context");
  if (ja::boolean(manifest, "context").value_or(false) && context.is_object()) {
    std::string folder = context_text(ja::member(context, "projectFolder"));
    // The plugin works (and writes) in the project folder: the path rule decides it, in both modes (the
    // route admits administrators only in self-host mode).
    if (!folder.empty())
      if (auto why = projects::path_refusal(
              s, folder, tenant,
              {.what = "Project folder", .project_folder = true, .writes = true, .administrator = true}))
        return error(403, *why);
    // All the variables are set, to "" where the request has no value, so a script can read them
    // without testing whether they exist.
    for (const auto& [variable, key] : kContextVariables)
      program.extra_env[variable] = context_text(ja::member(context, key));
    std::error_code ec;
    // When the folder does not exist the run still goes ahead from the plugin folder, and
    // TESSARYN_PROJECT_DIR keeps the path as the request wrote it, "~" included.
    if (!folder.empty() && fs::is_directory(app_paths::expand_user(folder, s.paths.home), ec))
      program.cwd = fs::path(app_paths::expand_user(folder, s.paths.home));
  }

  std::optional<fs::path> uploads, session;
  std::set<std::string> before;
  if (std::string dir = ja::text(request, "session_dir").value_or(""); !dir.empty()) {
    try {
      uploads = uploads_folder(s.paths.temp);
    } catch (const UploadsFolderError& e) {
      logger()->error("Plugin uploads folder unusable: {}", e.what());
      return error(500, "The plugin uploads folder cannot be used.",
                   {{"exit_code", -1}, {"stdout", ""}, {"stderr", ""}});
    }
    // The outputs are gathered from the session folder: the path rule, with the uploads folder its own.
    if (auto why = projects::path_refusal(
            s, dir, tenant,
            {.what = "Session folder", .writes = true, .administrator = true, .own_folders = {*uploads}}))
      return error(403, *why);
    // A path that passes the rule but yields no session leaves `session` empty: the plugin still
    // runs and output_files is an empty list. The names have to be taken before the start, as
    // new_outputs reports what is not among them.
    session = session_of(*uploads, dir);
    if (session) before = regular_files(*session);
  }

  TimeLimit limit = time_limit_of(manifest);
  // A script that reads its standard input gets end of file at once and does not wait for text
  // until the time limit.
  program.in = process::SpawnSpec::Stream::kNull;
  program.out = program.err = process::SpawnSpec::Stream::kPipe;
  program.max_output = kMaxRunOutput;
  program.own_process_group = true;
  // What the script starts ends with it, even in a session of its own (setsid).
  program.end_whole_tree = true;
  process::RunResult run = s.launcher.run_to_completion(program, limit.limit);
  const json failed = {{"exit_code", -1}, {"stdout", ""}, {"stderr", ""}};
  if (!run.started) {
    logger()->warn("Plugin {} did not start: {}", plugin_id, run.start_error);
    return error(500, "Could not start " + interpreter + ": " + run.start_error, failed);
  }
  // What the script printed before the limit is not passed on: both streams are answered as empty,
  // with exit code -1.
  if (run.timed_out) return error(408, "Plugin timed out after " + limit.label + "s.", failed);

  json output_files = session ? new_outputs(*session, *uploads, before) : json::array();
  // An ended script gives its own status and one killed by a signal the negative number, so signal
  // 9 gives -9; with neither known it is -1. A non-zero code is still answered with 200, as the
  // status tells that the run took place, not that the script succeeded.
  int exit_code = run.exit_status ? *run.exit_status : (run.term_signal ? -*run.term_signal : -1);
  return {200,
          {{"status", "ok"},
           {"exit_code", exit_code},
           {"stdout", decoded(run.output)},
           {"stderr", decoded(run.error_output)},
           {"output_files", output_files}}};
}

Outcome install_plugin(Services& s, const http::UploadedFile& archive_file) {
  // Reduced to its last component, as the name serves to tell the format and is not used as a
  // path.
  std::string name = fs::path(archive_file.filename).filename().string();
  if (name.empty()) name = "plugin.zip";
  std::optional<archive::ArchiveFormat> format = archive::format_of_name(name);
  if (!format) return error(400, "Unsupported archive format. Use .zip or .tar.gz.");

  // Removed on each way out of this function, together with the extracted files.
  WorkFolder work(s.paths.temp, "tessaryn_plugin_install_");
  fs::path extracted = work.path() / "extracted";
  try {
    archive::ExtractLimits limits;
    // The limits bound what a small archive can unpack to: 5000 members and 2^30 bytes, which is 1
    // GiB.
    limits.max_members = 5000;
    limits.max_bytes = std::uint64_t{1} << 30;
    archive::safe_extract(archive_file.path, *format, extracted, limits);
  } catch (const std::exception& e) {
    return error(400, std::string("Failed to extract archive: ") + e.what());
  }
  std::optional<fs::path> plugin_root = shallowest_manifest_folder(extracted);
  if (!plugin_root) return error(400, "No plugin.json found in archive.");
  std::ifstream in(*plugin_root / "plugin.json", std::ios::binary);
  json manifest = json_reader::parse_or_discarded<json>(in, {.max_bytes = 1 << 20});
  std::optional<std::string> id = ja::nonempty_text(manifest, "id");
  if (!manifest.is_object() || !id) return error(400, "Invalid plugin.json - missing 'id' field.");
  // The id becomes a folder name directly under the root, so one such as "../x" must not get
  // further than this.
  if (!is_plain_id(*id)) return error(400, "Invalid plugin id '" + *id + "': it must be a plain folder name.");

  // Installs go to the first root. As lookups try that root first, the new plugin takes precedence
  // over a folder of the same name in a later one.
  fs::path root = plugin_roots(s).front();
  fs::create_directories(root);
  // Staged beside its place, so that it moves in with one rename; what is left of it goes with `staged`.
  WorkFolder staged(root, ".install-");
  // Copied, since a rename from the temporary folder would fail if it lies on another file system.
  fs::copy(*plugin_root, staged.path(), fs::copy_options::recursive);
  std::error_code ec;
  for (fs::directory_iterator it(staged.path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Applies to scripts directly in the plugin folder, not in subfolders, and passes over links,
    // whose targets would otherwise have their mode changed. A run does not depend on this bit,
    // because it hands the script to an interpreter.
    if (it->path().extension() == ".sh" && it->symlink_status(sec).type() == fs::file_type::regular)
      fs::permissions(it->path(), static_cast<fs::perms>(0755));
  }
  put_in_place(staged.path(), root / *id);
  logger()->info("Installed script plugin {} into {}", *id, root.string());
  return {200, {{"status", "ok"}, {"plugin_id", *id}, {"name", ja::nonempty_text(manifest, "name").value_or(*id)}}};
}

// Until release() the work folder belongs to this function, so an exception while writing the zip
// removes it; afterwards the caller owns it.
ExportFile export_plugin(const fs::path& temp, const fs::path& dir, const std::string& id) {
  WorkFolder work(temp, "tessaryn_plugin_export_");
  archive::FolderArchiveOptions o;
  o.format = archive::ArchiveFormat::kZip;
  o.top_name = id;
  o.folder_entries = false;
  o.keep_links = false;
  fs::path zip = work.path() / (id + ".zip");
  archive::write_folder_archive(dir, zip, o);
  return {work.release(), zip};
}

}  // namespace zom::plugins_api
