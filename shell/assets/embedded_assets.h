// The web UI's built files, compiled into the desktop program and served under its app scheme.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::ui_assets {

struct Asset {
  std::string path;  // the table entry that answered (for an unknown path: "/index.html")
  std::string mime;
  std::string body;  // decompressed content
};

// Answers the file at `path` (a query or fragment is ignored; "/" means "/index.html").
// Every path without an entry is answered with "/index.html", so the page's own routes survive a reload.
Asset lookup(std::string_view path);

// True when `path` names a file of the table (no fallback).
bool contains(std::string_view path);

// Every path of the table, sorted.
std::vector<std::string> paths();

// Number of stored compressed copies (identical files share one).
std::size_t stored_blob_count();

}  // namespace tessaryn::ui_assets
