// Where a download started by a page is saved: the user's download folder, under the name the
// page suggested, never over an existing file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessaryn::shell {

// `xdg-user-dir DOWNLOAD` when it names a folder of its own, else ~/Downloads. (xdg-user-dir
// answers the home folder itself when no download folder is configured.)
std::filesystem::path download_dir();

// A file name made from the page's suggestion: its last path piece, without control characters;
// "download" when nothing usable is left.
std::string safe_download_name(const std::string& suggested);

// Creates `dir` when missing and an empty file for the download that no other file holds:
// `name`, else "stem (1).ext", "stem (2).ext", ... The file is created exclusively, so two downloads
// that start together never get the same name. None when the folder or no file can be created.
std::optional<std::filesystem::path> reserve_download_file(const std::filesystem::path& dir, const std::string& name);

}  // namespace tessaryn::shell
