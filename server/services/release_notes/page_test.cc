// The release-notes page: its exact bytes for a fixed list (checked in beside this test), escaping,
// the entries left out and the date forms.
#include "services/release_notes/page.h"

#include <gtest/gtest.h>

#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::release_notes {
namespace {

// One entry for each path through the renderer: a complete one; one whose version was cleared; one
// with a padded version, no title, markup in its notes and an unreadable date; and one where the
// notes and date keys are absent.
json fixed_entries() {
  return json::array({
      {{"id", "3"},
       {"version", "1.2.0"},
       {"title", "Faster search"},
       {"notes", "Results in half the time.\nAlso: filters."},
       {"date", "2026-03-02T09:00:00Z"}},
      {{"id", "2"},
       {"version", ""},
       {"title", "Cleared by an edit"},
       {"notes", "hidden"},
       {"date", "2026-02-20T10:00:00Z"}},
      {{"id", "1"},
       {"version", " 1.1.0 "},
       {"title", ""},
       {"notes", "<script>alert('x')</script> & \"quotes\""},
       {"date", "not a date"}},
      {{"id", "0"}, {"version", "1.0.0"}, {"title", "First"}},
  });
}

// Any change to the markup, the style sheet or the order of the parts shows up here and needs the
// fixture changed with it. The angle brackets in the name put escaping into the title and heading
// as well.
TEST(ReleaseNotesPage, TheBytesOfAFixedListMatchTheCheckedInPage) {
  EXPECT_EQ(render_release_notes_html("Shop <Beta>", fixed_entries()),
            testing_support::read_file(testing_support::fixture_path("release_notes_page.html")));
}

TEST(ReleaseNotesPage, EntriesEscapingAndTheEmptyPage) {
  std::string page = render_release_notes_html("Shop", fixed_entries());
  EXPECT_NE(page.find("<title>Shop \u2014 Release Notes</title>"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; &quot;quotes&quot;"), std::string::npos);
  EXPECT_NE(page.find("Results in half the time.\nAlso: filters."), std::string::npos);
  EXPECT_EQ(page.find("Cleared by an edit"), std::string::npos);
  // The padded version is trimmed before the "v" goes in front, and a date that cannot be read is
  // shown as stored.
  EXPECT_NE(page.find("<span class=\"version\">v1.1.0</span><span class=\"date\">not a date</span></div>\n<p>"),
            std::string::npos)
      << "an entry without a title has no h2";
  // With neither date nor notes present, the head closes right after the version and no p element
  // follows the title.
  EXPECT_NE(page.find("<span class=\"version\">v1.0.0</span></div>\n<h2>First</h2>\n</article>"), std::string::npos);

  // The three ways to end up with no cards: an empty list, a list whose only entry has no version,
  // and a value that is no array. The empty project name checks the fallback heading in the same
  // go.
  for (const json& entries : {json::array(), json::array({{{"version", ""}, {"notes", "x"}}}), json(nullptr)}) {
    std::string empty = render_release_notes_html("", entries);
    EXPECT_NE(empty.find("<main>\n<h1>Release Notes</h1>\n<p class=\"subtitle\">Release Notes</p>\n"
                         "<p class=\"empty\">No release notes yet.</p>\n</main>"),
              std::string::npos)
        << entries.dump();
  }
}

TEST(ReleaseNotesPage, DatesReadAsMonthDayYear) {
  struct Case {
    const char* stored;
    const char* shown;
  };
  // The second case has a fraction and no zone, the third no time at all. Month 13 fits the
  // pattern and is turned back by the range check, while "yesterday" and the empty text already
  // fail the pattern.
  const Case cases[] = {{"2026-03-02T09:00:00Z", "March 2, 2026"},
                        {"2026-12-31T23:59:59.123456", "December 31, 2026"},
                        {"2026-01-09", "January 9, 2026"},
                        {"2026-13-01T00:00:00Z", "2026-13-01T00:00:00Z"},
                        {"yesterday", "yesterday"},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(display_date(c.stored), c.shown) << c.stored;
}

}  // namespace
}  // namespace zom::release_notes
