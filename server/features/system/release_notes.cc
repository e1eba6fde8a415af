/*
 * Takes the first of two candidate files that can be read, drops its front matter and everything
 * above the first version heading, and returns the rest as one trimmed text.
 */
#include "features/system/release_notes.h"

#include "base/strings.h"
#include "features/system/version.h"

namespace zom::system {

namespace fs = std::filesystem;

std::optional<std::string> release_notes(const fs::path& backend_root) {
  fs::path repo = repository_root(backend_root);
  std::optional<std::string> text;
  for (const fs::path& p : {repo / "notes" / "version.md", repo / "VERSION"}) {
    std::error_code ec;
    // With an error_code a failing lookup counts as "not a file" instead of throwing, and a failed
    // read leaves text empty, so the loop goes on to the next candidate.
    if (fs::is_regular_file(p, ec) && (text = file_text::read(p))) break;
  }
  if (!text) return std::nullopt;
  auto lines = body_lines(*text);
  // For the lines "Intro", "", "## [1.2.0]" start becomes 2; without a heading it stays 0 and
  // nothing is cut.
  size_t start = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (str::starts_with(lines[i], "## [")) {
      start = i;
      break;
    }
  }
  std::vector<std::string> kept(lines.begin() + static_cast<long>(start), lines.end());
  return str::trim(str::join(kept, "\n"));
}

}  // namespace zom::system
