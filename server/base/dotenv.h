// Loads KEY=VALUE assignments from a .env file into the environment without overriding.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace zom::dotenv {

// Parses .env text: comments, blank lines, "export " prefixes, single/double quotes, inline comments.
std::map<std::string, std::string> parse(const std::string& text);

// Sets each assignment of the file unless the variable is already set; a missing file changes nothing.
void load(const std::filesystem::path& file);

}  // namespace zom::dotenv
