// The user's Library: the portable content folder shared with the maker's other applications, its
// category folders, the overview the UI shows and opening a folder in the file manager.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zom::library_api {

using json = nlohmann::ordered_json;

// The category folders, in this order; the first component of every archived path is one of them.
const std::vector<std::string>& categories();
bool is_category(const std::string& id);
// "knowledge" -> "Knowledge": "_" as a blank, every word capitalised.
std::string label_of(const std::string& id);

// Creates the root and every category folder that is missing. Throws std::runtime_error when it cannot.
void ensure_library(const std::filesystem::path& root);

// The path with the home folder `home` (s.paths.home) written "~" ("~/Olvanor/Library"), compared by
// components.
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& home);

// GET /api/library: the root, the user and factory Libraries, the categories and who owns what.
json overview(const std::filesystem::path& root, const std::filesystem::path& factory_root,
              const std::filesystem::path& home);

}  // namespace zom::library_api
