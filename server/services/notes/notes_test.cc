// The notes' name rules: folder and file names, slugs of any script, free slugs in a folder, and the
// attachment paths that stay inside their folder's directory.
#include "services/notes/notes.h"

#include <gtest/gtest.h>

#include "base/tenant_testing.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "support/testing.h"

namespace zom::knowledge {
namespace {

// Both tables go through the function row by row, and the input is printed on failure, so a new
// rule is covered by adding a pair.
TEST(NoteNames, SanitisedNamesAndSlugs) {
  // Forbidden characters are dropped, not replaced, so "a/b" becomes "ab" and a tab or newline
  // joins its neighbours. ".." passes unchanged, so a sanitised name alone is not yet a usable
  // directory; attachments_dir has to refuse it.
  const std::vector<std::pair<std::string, std::string>> names = {{"a/b", "ab"},
                                                                  {"  Ops: <prod>?  ", "Ops prod"},
                                                                  {"", "Untitled"},
                                                                  {"\"*|\\", "Untitled"},
                                                                  {"tab\there\nline\x01", "tabhereline"},
                                                                  {"..", ".."},
                                                                  {std::string(120, 'x'), std::string(100, 'x')},
                                                                  {"Café ☕", "Café ☕"}};
  for (const auto& [in, want] : names) EXPECT_EQ(sanitize_name(in), want) << in;

  // A run of blanks or "_" collapses to one "-", while dashes already at the edges stay.
  // Punctuation vanishes without a separator: "plan/2" gives "plan2". Lower-casing must reach
  // beyond ASCII, as "Ü" and "Ω" show.
  const std::vector<std::pair<std::string, std::string>> slugs = {{"Meeting Notes", "meeting-notes"},
                                                                  {"Café: plan/2", "café-plan2"},
                                                                  {"  Hello__World   again ", "hello-world-again"},
                                                                  {"-edge-", "-edge-"},
                                                                  {"ÜBER Straße", "über-straße"},
                                                                  {"日本語 メモ", "日本語-メモ"},
                                                                  {"Ωmega 42!", "ωmega-42"},
                                                                  {"!!!", "untitled"},
                                                                  {"", "untitled"},
                                                                  {std::string(100, 'a'), std::string(80, 'a')}};
  for (const auto& [in, want] : slugs) EXPECT_EQ(slugify(in), want) << in;
}

TEST(NoteNames, AFreeSlugCountsOnlyTheNotesOfThatFolder) {
  json notes = json::array({{{"folder", "General"}, {"slug", "plan"}},
                            {{"folder", "General"}, {"slug", "plan-1"}},
                            {{"folder", "Ops"}, {"slug", "deploy"}}});
  // "plan" and "plan-1" are both taken in General, so counting goes on to 2.
  EXPECT_EQ(unique_slug(notes, "General", "plan"), "plan-2");
  // The "plan" in General does not count against Ops, so the base comes back without a suffix.
  EXPECT_EQ(unique_slug(notes, "Ops", "plan"), "plan");
  EXPECT_EQ(unique_slug(notes, "Ops", "deploy"), "deploy-1");
}

TEST(NoteNames, AttachmentPathsStayInTheirFolderDirectory) {
  testing_support::TempDir tmp;
  // The Library is set apart from the backend folder, so the attachment root must follow
  // dirs.library.
  Paths dirs = Paths::under(tmp.path() / "backend");
  dirs.library = tmp.path();
  fs::path root = tmp.path() / "attachments" / "notes";
  fs::create_directories(root / "Ops");
  testing_support::write_file(tmp.path() / "secret.txt", "outside");
  // The link sits inside Ops but its target lies outside, so only resolving links reveals the
  // escape.
  fs::create_symlink(tmp.path() / "secret.txt", root / "Ops" / "link.txt");
  fs::create_symlink(tmp.path(), root / "Escape");

  // ASSERT stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(attachments_dir(dirs, tenant::Tenant::local(), "Ops"));
  EXPECT_EQ(*attachments_dir(dirs, tenant::Tenant::local(), "Ops"), fs::weakly_canonical(root / "Ops"));
  // No org-a directory has been created: a folder gets its path before it exists, with the
  // organisation's id as an extra level.
  EXPECT_EQ(*attachments_dir(dirs, tenant::TenantTesting::organisation("org-a"), "Ops"),
            fs::weakly_canonical(root) / "org-a" / "Ops");
  for (const char* bad : {"..", "."}) EXPECT_FALSE(attachments_dir(dirs, tenant::Tenant::local(), bad)) << bad;
  EXPECT_FALSE(attachments_dir(dirs, tenant::Tenant::local(), "Escape"));  // a link to a folder elsewhere

  fs::path dir = *attachments_dir(dirs, tenant::Tenant::local(), "Ops");
  // report.pdf was never written; a missing file still gets a path, which a new upload needs.
  EXPECT_TRUE(attachment_path(dir, "report.pdf"));
  for (const char* bad : {"..", ".", "a/b", "../secret.txt", "link.txt"})
    EXPECT_FALSE(attachment_path(dir, bad)) << bad;
  // As an organisation id, ".." would climb out of the notes root, so it throws instead of
  // yielding an empty optional.
  EXPECT_THROW(attachments_root(dirs, tenant::TenantTesting::organisation("..")), http::Refusal);
  EXPECT_THROW(attachments_root(dirs, tenant::TenantTesting::nobody()), http::HttpError);
}

}  // namespace
}  // namespace zom::knowledge
