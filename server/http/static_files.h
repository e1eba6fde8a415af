// Serves a folder of static files under a URL prefix, confined to that folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "http/router.h"

namespace zom::http {

// MIME type from a file name's extension.
std::string mime_type_for(const std::filesystem::path& p);

// Resolves `rel` under `root` by path components (symlinks included); nullopt when it leaves the folder.
std::optional<std::filesystem::path> confined_path(const std::filesystem::path& root, const std::string& rel);

// GET <prefix> and <prefix>/{path:path}: a folder serves its index.html; a missing file answers 404,
// with the folder's 404.html when there is one. A file with copies compressed at build time beside it
// (name.br, name.gz) is answered with the copy the request's Accept-Encoding allows. Every file carries
// an ETag and Cache-Control: no-cache, and If-None-Match with its tag answers 304. Files with such
// copies stay in memory (the mount's own, kept as long as its routes) while unchanged on disk.
void mount_static(Router& router, const std::string& prefix, const std::filesystem::path& root);

}  // namespace zom::http
