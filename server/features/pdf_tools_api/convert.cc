/*
 * Turns one PDF into a UTF-8 text file and builds the JSON answer with its HTTP status. Paths are
 * resolved first, so the checks on extension and existence look at where a link leads and not at
 * its name. After the checks pdftotext writes into a temporary file that is read back; when it
 * gives no text the Poppler library is tried. Both extractors report through the same struct,
 * whose `missing` flag later decides between "cannot read this PDF" and "no engine here". The
 * output is written only once a text is in hand, so a failed extraction leaves an existing output
 * as it was.
 */
#include "features/pdf_tools_api/convert.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/message_error.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"
#include "services/pdf/pdf_library.h"
#include "services/user_files/user_files.h"

namespace zom::pdf_tools_api {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("zom.pdf_tools"); }

constexpr size_t kPreviewChars = 1000;
constexpr const char* kNoTextNote = "No text was extracted. This may be a scanned/image-only PDF that requires OCR.";

// weakly_canonical follows links in the part of the path that exists and keeps the rest, so an
// output not yet written resolves too. If it fails, the absolute path is only tidied lexically.
fs::path resolved(const std::string& text, const fs::path& home) {
  fs::path p = fs::absolute(app_paths::expand_user(text, home));
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// White space as Python's str.strip() sees it in the ASCII range (form feeds between pages included).
bool is_blank(char c) { return std::string_view(" \t\n\r\f\v\x1c\x1d\x1e\x1f").find(c) != std::string_view::npos; }

// The result is a view into `text` and must not outlive it. A text of blanks only, such as "\n\f",
// moves b up to e and gives an empty view.
std::string_view stripped(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// A temporary file in `folder` (made when missing) that is removed with this object, whatever happened.
class TempFile {
 public:
  // mkstemps rewrites the X's of `pattern` in place; the 4 is the length of the ".txt" suffix it
  // must leave alone. A folder that could not be made shows up here as a failed mkstemps.
  explicit TempFile(const fs::path& folder) {
    std::error_code ec;
    app_paths::create_private_dirs(folder, ec);
    std::string pattern = (folder / "tessaryn-pdf-XXXXXX.txt").string();
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw std::runtime_error(std::string("Cannot create a temporary file: ") + std::strerror(errno));
    ::close(fd);
    path_ = pattern;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  // A copy would unlink the same file a second time, possibly while the other object still needs
  // it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A set `text` means success, even when it is empty, as for a scanned page. `pages` is filled by
// the library alone.
struct Extracted {
  std::optional<std::string> text;
  std::optional<int> pages;
  std::string error;
  bool missing = false;  // the engine is not there (as opposed to: it could not read this file)
};

// Whether the file's first KiB holds the "%PDF-" header every PDF begins with.
bool has_pdf_header(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to what was really read: a short file would otherwise keep its zero padding, and an
  // unreadable one becomes empty and fails the check.
  head.resize(static_cast<size_t>(in.gcount()));
  return head.find("%PDF-") != std::string::npos;
}

Extracted run_pdftotext(const ProcessLauncher& launcher, const fs::path& temp, const fs::path& pdf,
                        const ConvertSettings& settings) {
  Extracted out;
  bool named = settings.pdftotext.find('/') != std::string::npos;
  // A setting with a slash is a path and is tested directly; a bare name is looked up by the
  // launcher.
  if (named ? ::access(settings.pdftotext.c_str(), X_OK) != 0 : !launcher.find_program(settings.pdftotext)) {
    out.error = "pdftotext_not_available";
    out.missing = true;
    return out;
  }
  // Lives until the return, so the text is read before the file is removed, and the early returns
  // of a failed run clean up as well.
  TempFile tmp(temp);
  process::SpawnSpec launch;
  launch.argv = {settings.pdftotext, "-layout", "-enc", "UTF-8", pdf.string(), tmp.path().string()};
  launch.in = process::SpawnSpec::Stream::kNull;
  launch.out = launch.err = process::SpawnSpec::Stream::kPipe;
  // The text goes to the temporary file, so the pipes carry messages only and a small cap is
  // enough.
  launch.max_output = 64 * 1024;
  // With a group of its own, the time limit also reaches children the program has started.
  launch.own_process_group = true;
  process::RunResult r = launcher.run_to_completion(launch, settings.pdftotext_limit);
  if (!r.started) {
    out.error = "pdftotext could not be started: " + r.start_error;
  } else if (r.timed_out) {
    out.error = fmt::format("pdftotext timed out after {:g} s", settings.pdftotext_limit.count() / 1000.0);
  } else if (!r.exit_status || *r.exit_status != 0) {
    std::string err = str::trim(r.error_output), normal = str::trim(r.output);
    // Death by a signal is shown as a negative number: signal 9 gives "exited with status -9".
    int status = r.exit_status ? *r.exit_status : -r.term_signal.value_or(0);
    out.error = !err.empty()      ? err
                : !normal.empty() ? normal
                                  : "pdftotext exited with status " + std::to_string(status);
  } else {
    std::ifstream in(tmp.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The preview goes into JSON, and nlohmann's dump throws on invalid UTF-8 by default.
    out.text = utf8::repaired(bytes);
  }
  return out;
}

Extracted run_library(const fs::path& pdf, const ConvertSettings& settings) {
  Extracted out;
  pdf::PdfTextResult r =
      settings.library_module.empty() ? pdf::extract_text(pdf) : pdf::extract_text(pdf, settings.library_module);
  if (r.value) {
    out.text = utf8::repaired(r.value->text);
    out.pages = r.value->pages;
  } else {
    out.error = r.error;
    out.missing = r.module_missing;
  }
  return out;
}

}  // namespace

ConvertPaths resolve_paths(const std::string& pdf_path, const std::optional<std::string>& output_path,
                           const fs::path& home) {
  ConvertPaths p;
  p.pdf = resolved(pdf_path, home);
  if (output_path && !output_path->empty()) {
    p.output = resolved(*output_path, home);
  } else {
    // Built from the resolved PDF, so for a linked PDF the text lands beside the link's target:
    // /a/UPPER.PDF gives /a/UPPER.txt.
    p.output = p.pdf;
    p.output.replace_extension(".txt");
  }
  return p;
}

ConvertAnswer convert_resolved(const ProcessLauncher& launcher, const fs::path& temp, const ConvertPaths& paths,
                               bool overwrite, const ConvertSettings& settings) {
  std::error_code ec;
  if (!fs::is_regular_file(paths.pdf, ec)) return {http::message_error_body("PDF file not found."), 404};
  if (str::lower(paths.pdf.extension().string()) != ".pdf")
    return {http::message_error_body("Input file must be a .pdf file."), 400};
  if (str::lower(paths.output.extension().string()) != ".txt")
    return {http::message_error_body("Output file must end in .txt."), 400};
  // symlink_status looks at the link itself, so a dangling link counts as existing too.
  if (fs::exists(fs::symlink_status(paths.output, ec)) && !overwrite)
    return {http::message_error_body("Output file already exists. Set overwrite=true to replace it."), 409};
  if (!has_pdf_header(paths.pdf))
    return {http::message_error_body(
                "The file is not a PDF: its content does not begin with the %PDF- header. pdf_path must "
                "name a PDF document."),
            400};

  std::string engine;
  // An empty text still counts as an answer: an image-only PDF ends in 200 with the note and does
  // not reach the library.
  Extracted got = run_pdftotext(launcher, temp, paths.pdf, settings);
  json errors = json::array();
  bool engine_there = false;
  if (got.text) {
    engine = "pdftotext";
  } else {
    errors.push_back(got.error);
    // Must be taken before `got` is overwritten by the library's result.
    engine_there = !got.missing;
    logger()->info("pdftotext gave no text for {}: {}; trying the PDF library", paths.pdf.string(), got.error);
    got = run_library(paths.pdf, settings);
    if (got.text) engine = "poppler";
    else errors.push_back(got.error);
    engine_there = engine_there || !got.missing;
  }
  // One engine that ran and failed is enough for 422. With pdftotext absent and the library
  // rejecting the file, engine_there is false || true; only two absent engines lead to 501.
  if (!got.text && engine_there) {
    return {http::message_error_body("The PDF could not be read: it is damaged or not a PDF the engines understand.",
                                     {{"errors", errors}}),
            422};
  }
  if (!got.text) {
    return {http::message_error_body(
                "No PDF extraction engine is available. Install the pdftotext program (poppler-utils) or the "
                "fallback PDF library (libpoppler-cpp, used through libtessaryn_pdf.so beside the backend).",
                {{"errors", errors}}),
            501};
  }

  const std::string& text = *got.text;
  try {
    // The root is "/" and the path is made relative to it, so /a/b.txt is passed as a/b.txt. The
    // callback ignores the old content because the file is replaced whole.
    user_files::update_user_text("/", paths.output.relative_path(),
                                 [&](const std::optional<std::string>&) { return text; });
  } catch (const std::exception& e) {
    return {http::message_error_body("Could not write " + paths.output.string() + ": " + e.what()), 500};
  }
  // Trimming serves the preview, has_text and the note; the file and the character count keep the
  // full text.
  std::string_view trimmed = stripped(text);
  return {json{{"status", "ok"},
               {"pdf_path", paths.pdf.string()},
               {"output_path", paths.output.string()},
               {"engine", engine},
               {"pages", got.pages ? json(*got.pages) : json(nullptr)},
               {"characters", utf8::length(text)},
               {"has_text", !trimmed.empty()},
               {"preview", std::string(utf8::prefix(trimmed, kPreviewChars))},
               {"note", trimmed.empty() ? kNoTextNote : ""}},
          200};
}

// Callers that must check the paths in between, as the route does, call the two steps themselves,
// so that the paths checked are the paths used.
ConvertAnswer convert_pdf_to_text_file(const ProcessLauncher& launcher, const fs::path& temp, const fs::path& home,
                                       const std::string& pdf_path, const std::optional<std::string>& output_path,
                                       bool overwrite, const ConvertSettings& settings) {
  return convert_resolved(launcher, temp, resolve_paths(pdf_path, output_path, home), overwrite, settings);
}

}  // namespace zom::pdf_tools_api
