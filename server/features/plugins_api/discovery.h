// Script plugins on disk: the discovery roots, plugin folders and their manifests, icons and instructions.
// Nothing is cached: every call reads the folders as they are now.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "services/services.h"

namespace zom::plugins_api {

using json = nlohmann::ordered_json;

// The roots plugins are found in, in order: TESSARYN_PLUGINS_DIR alone when set ("~" expanded, made
// absolute); else the `plugins` folder of the installation root, then ~/.tessaryn/plugins. The first
// root is where plugins are installed.
std::vector<std::filesystem::path> plugin_roots(const Services& s);

// The installation root: the checkout holding the running backend (the first of the program's folder
// and its parents that holds server/app/main.cc), else the program's folder (an installed bundle).
std::filesystem::path installation_root(const std::filesystem::path& backend_root);

// A plugin id taken from a request names one folder: not empty, no "/" or "\", not "." or "..", no
// leading "." (staging folders of installs), no control characters, at most 255 bytes.
bool is_plain_id(const std::string& id);

struct Plugin {
  std::string id;  // the folder's name
  std::filesystem::path dir;
  json manifest;  // a non-empty JSON object
};

// The manifest of a plugin folder: a readable plugin.json holding a non-empty JSON object.
std::optional<json> read_manifest(const std::filesystem::path& dir);

// The plugin of a path id: the folder of that name in the first root where it is a plugin folder.
std::optional<Plugin> find_plugin(const Services& s, const std::string& id);

// `name` (relative to `dir`) resolved, links included: a regular file inside `dir`, else nothing.
std::optional<std::filesystem::path> contained_file(const std::filesystem::path& dir, const std::string& name);

// The icon: the manifest's `icon` when it is a file inside the folder, else the first of icon.png,
// icon.jpg, icon.jpeg, icon.webp, icon.svg.
std::optional<std::filesystem::path> icon_file(const Plugin& p);
// The media type of an icon by its extension.
std::string icon_media_type(const std::filesystem::path& icon);
// The instructions text (undecodable bytes replaced): the manifest's `readme` when it is a file inside
// the folder, else the first of README.md, README.txt, readme.md, readme.txt, INSTRUCTIONS.md.
std::optional<std::string> readme_text(const Plugin& p);

// The manifest as answered: every key, then `_dir` and `_hasIcon`.
json listed_manifest(const Plugin& p);
// Every plugin of every root (first root wins for an id), sorted by lower-cased name, else id.
json list_plugins(const Services& s);

}  // namespace zom::plugins_api
