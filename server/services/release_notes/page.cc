/*
 * Renders a project's release notes as one self-contained HTML page and puts that page on a
 * deployed site's host, or removes it there. Publishing turns each entry that has a version into a
 * card, sets the cards in a fixed document with the inline style sheet and hands the text to the
 * remote session; unpublishing runs a remove command on the same path. Project texts go through
 * escape_html as they enter the markup, dates through display_date before that. Calls share no
 * state beyond the constant tables and the logger.
 */
#include "services/release_notes/page.h"

#include <regex>

#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/remote/commands/files.h"

namespace zom::release_notes {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.release_notes">(); }

// This goes into the style element unescaped, so it must stay a constant without a closing style
// tag. The pre-wrap rule on p is what shows line feeds in the notes as line breaks, since the
// renderer writes no br elements. The page test compares exact bytes, so a change here needs the
// checked-in page changed too.
const char* const kStyle =
    ":root { color-scheme: light dark; }\n"
    "* { box-sizing: border-box; }\n"
    "body { margin: 0; padding: 0; font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", Roboto, Helvetica, "
    "Arial, sans-serif; background: #fafafa; color: #18181b; line-height: 1.6; }\n"
    "main { max-width: 720px; margin: 0 auto; padding: 48px 24px 80px; }\n"
    "h1 { font-size: 1.75rem; font-weight: 700; margin: 0 0 4px; }\n"
    ".subtitle { color: #71717a; font-size: 0.875rem; margin: 0 0 40px; }\n"
    ".entry { background: #fff; border: 1px solid #e4e4e7; border-radius: 12px; padding: 20px 24px; "
    "margin-bottom: 16px; }\n"
    ".entry-head { display: flex; align-items: center; gap: 12px; margin-bottom: 8px; }\n"
    ".version { display: inline-block; background: #dcfce7; color: #166534; font-family: ui-monospace, "
    "SFMono-Regular, Menlo, monospace; font-size: 0.8rem; font-weight: 600; padding: 2px 10px; border-radius: 999px; "
    "}\n"
    ".date { color: #71717a; font-size: 0.8rem; }\n"
    "h2 { font-size: 1.05rem; font-weight: 600; margin: 0 0 6px; }\n"
    "p { margin: 0; color: #52525b; font-size: 0.925rem; white-space: pre-wrap; }\n"
    ".empty { color: #71717a; text-align: center; padding: 40px 0; }\n"
    "@media (prefers-color-scheme: dark) {\n"
    "  body { background: #0f1011; color: #e4e4e7; }\n"
    "  .entry { background: #17181a; border-color: #27272a; }\n"
    "  .version { background: #14532d; color: #86efac; }\n"
    "  .date { color: #71717a; }\n"
    "  p { color: #a1a1aa; }\n"
    "}\n";

}  // namespace

// One pass over the bytes, so the ampersand of an entity just written is not escaped again: "<"
// gives "&lt;", not "&amp;lt;". Calling it twice on the same text would do that, so escape once,
// where the text enters the markup. Bytes of multi-byte UTF-8 characters are all 0x80 or above and
// pass through unchanged.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string display_date(const std::string& iso) {
  // Built once, on the first call, because compiling a std::regex is costly. Time, fraction and
  // zone are matched but not read, so the date is shown as written, with no shift between zones:
  // "2026-03-02T23:30:00-05:00" gives "March 2, 2026".
  static const std::regex form(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?(?:Z|[+-]\d{2}:?\d{2})?$)");
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  std::smatch m;
  if (!std::regex_match(iso, m, form)) return iso;
  // The pattern leaves exactly two digits in each group, so stoi cannot throw; it also drops the
  // leading zero, "02" becoming 2.
  int month = std::stoi(m[2].str()), day = std::stoi(m[3].str());
  // The pattern lets months such as 00 and 13 through. This check keeps the index into kMonths
  // between 0 and 11 and gives such text back as it came.
  if (month < 1 || month > 12 || day < 1 || day > 31) return iso;
  return std::string(kMonths[month - 1]) + " " + std::to_string(day) + ", " + m[1].str();
}

std::string render_release_notes_html(const std::string& project_name, const json& entries) {
  // Escaped once here and then used as it is in both the title element and the h1.
  std::string name = escape_html(str::trim(project_name).empty() ? "Release Notes" : str::trim(project_name));
  std::string cards;
  if (entries.is_array()) {
    for (const auto& entry : entries) {
      std::string version = ja::trimmed_written_text(entry, "version").value_or("");
      // An edit may clear an entry's version, which keeps the entry in the registry but off the
      // page.
      if (version.empty()) continue;
      std::string date = ja::trimmed_written_text(entry, "date").value_or("");
      // Text that is no date comes back unchanged from display_date, so the result still has to be
      // escaped below.
      if (!date.empty()) date = display_date(date);
      std::string title = ja::trimmed_written_text(entry, "title").value_or(""),
                  notes = ja::trimmed_written_text(entry, "notes").value_or("");
      cards += "<article class=\"entry\">\n<div class=\"entry-head\"><span class=\"version\">v" + escape_html(version) +
               "</span>";
      if (!date.empty()) cards += "<span class=\"date\">" + escape_html(date) + "</span>";
      cards += "</div>\n";
      if (!title.empty()) cards += "<h2>" + escape_html(title) + "</h2>\n";
      if (!notes.empty()) cards += "<p>" + escape_html(notes) + "</p>\n";
      cards += "</article>\n";
    }
  }
  // Testing the cards rather than the list covers three cases at once: entries that are no array,
  // an empty array, and an array where no entry has a version.
  if (cards.empty()) cards = "<p class=\"empty\">No release notes yet.</p>\n";
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         name + " \u2014 Release Notes</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>\n<main>\n<h1>" + name +
         "</h1>\n<p class=\"subtitle\">Release Notes</p>\n" + cards + "</main>\n</body>\n</html>\n";
}

void publish_or_unpublish_release_notes(remote::Session& session, const std::string& web_root, bool is_public,
                                        const std::string& project_name, const json& entries) {
  // "/srv/site/" and "/srv/site" both give "/srv/site/release-notes.html". A root of "/" is
  // stripped to nothing and ends at the next check, so nothing is written or removed at the top of
  // the file system.
  std::string root = web_root;
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (str::trim(root).empty()) return;
  std::string target = root + "/" + kReleaseNotesFileName;
  // Rendering happens inside the try as well, so a failure while building the page is logged like
  // a remote one and does not stop the caller.
  try {
    if (is_public) {
      session.put_text(render_release_notes_html(project_name, entries), target, remote::PutOptions{.mode = 0644});
    } else {
      session.run(remote::commands::remove_file(target), remote::ExecOptions{.sudo = true});
    }
  } catch (const std::exception& e) {
    logger()->warn("[release-notes] publish/unpublish failed for {}: {}", target, redact::mask_sensitive_str(e.what()));
  }
}

}  // namespace zom::release_notes
