// Converting a text-based PDF on this machine into a .txt file: pdftotext first, then the fallback
// PDF library (Poppler's C++ library, loaded from a module beside the program).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "services/host.h"

namespace zom::pdf_tools_api {

using json = nlohmann::ordered_json;

struct ConvertSettings {
  std::string pdftotext = "pdftotext";                    // looked up on the launcher's PATH unless it holds a "/"
  std::chrono::milliseconds pdftotext_limit{120 * 1000};  // past it the program's group is killed
  std::filesystem::path library_module;                   // empty: the module beside the program
};

// The two paths of a request, "~" expanded to `home` (s.paths.home) and resolved (links followed); without an output,
// the PDF's path with the extension ".txt".
struct ConvertPaths {
  std::filesystem::path pdf;
  std::filesystem::path output;
};
ConvertPaths resolve_paths(const std::string& pdf_path, const std::optional<std::string>& output_path,
                           const std::filesystem::path& home);

// The answer object and its HTTP status.
struct ConvertAnswer {
  json body;
  int status = 200;
};

// The checks in order (404 no PDF file, 400 not ".pdf", 400 output not ".txt", 409 output exists
// without `overwrite`), then the extractors in order; 501 when neither gives text. The text goes to
// a temporary file beside the output, renamed over it. pdftotext is started by `launcher` (the
// context's) and writes into a temporary file of `temp` (the context's temporary folder, made when
// missing), removed once it is read.
ConvertAnswer convert_resolved(const ProcessLauncher& launcher, const std::filesystem::path& temp,
                               const ConvertPaths& paths, bool overwrite, const ConvertSettings& settings = {});

// resolve_paths, then convert_resolved.
ConvertAnswer convert_pdf_to_text_file(const ProcessLauncher& launcher, const std::filesystem::path& temp,
                                       const std::filesystem::path& home, const std::string& pdf_path,
                                       const std::optional<std::string>& output_path, bool overwrite,
                                       const ConvertSettings& settings = {});

}  // namespace zom::pdf_tools_api
