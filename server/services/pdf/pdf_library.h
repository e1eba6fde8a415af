// The backend's side of the PDF text module: loads libtessaryn_pdf.so on first use and turns its
// result codes into answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zom::pdf {

struct PdfText {
  std::string text;  // every page's text, joined with "\n\n"
  int pages = 0;
};

struct PdfTextResult {
  std::optional<PdfText> value;
  std::string error;            // why there is no value: the module is missing, or the file is not readable
  bool module_missing = false;  // the module could not be loaded: no engine, whatever the file
};

// The module beside the running program.
std::filesystem::path default_module_path();

// The text of the PDF at `pdf` through the module at `module` (loaded once per path, never
// unloaded). Never throws for a missing module or a bad file: the error says which.
PdfTextResult extract_text(const std::filesystem::path& pdf,
                           const std::filesystem::path& module = default_module_path());

}  // namespace zom::pdf
