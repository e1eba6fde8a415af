// Release-note operations on a real registry file: additions, edits and deletions with their refusals,
// the limits on stored text, and a registry sync running alongside that keeps both changes.
#include "services/release_notes/release_notes.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <thread>

#include "base/tenant_testing.h"
#include "services/projects/registry.h"
#include "support/testing.h"

namespace zom::release_notes {
namespace {

using testing_support::read_file;
using testing_support::write_file;

constexpr const char* kKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";
const tenant::Tenant kLocal = tenant::Tenant::local();

// Gives each test a registry file of its own with two projects: "p1", with a name and a slug, and
// one that has nothing but the numeric id 7, for the paths that turn ids into text and fall back
// to the id as name.
class ReleaseNotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(registry.file(), json::array({{{"id", "p1"}, {"name", "Shop"}, {"slug", "shop"}}, {{"id", 7}}}).dump(2));
  }
  // Reads the file itself rather than going through the service, to show what was really stored.
  // The id must name a project in it, since the result is dereferenced unchecked.
  json record(const std::string& id) { return *projects::find_project(json::parse(read_file(registry.file())), id); }
  // Catches StatusError only, so any other exception fails the test. The text for no refusal
  // equals none of the expected messages, so a call that wrongly succeeds shows up in the
  // comparison.
  std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const errors::StatusError& e) {
      return e.what();
    }
    return "(no refusal)";
  }
  // Must stay above `registry`: members are initialised in the order they are declared, and the
  // registry takes its paths from the workspace.
  testing_support::Workspace ws_;
  projects::Registry registry{ws_.deploy_data(), lockwyn::Keyring::with_key(kKey), ws_.root() / "home"};
};

TEST_F(ReleaseNotesTest, AddEditDeleteAndPublish) {
  ProjectNotes none = get_release_notes_for_project(registry, "p1");
  EXPECT_EQ(none.entries, json::array());
  EXPECT_FALSE(none.is_public);
  EXPECT_EQ(none.name, "Shop");
  EXPECT_EQ(get_release_notes_for_project(registry, "7").name, "7");

  json first = add_release_note_entry(registry, kLocal, "p1", " 1.0.0 ", "", " Only notes ");
  // A UUID as text has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(first["version"], "1.0.0");
  EXPECT_EQ(first["notes"], "Only notes");
  EXPECT_EQ(first["date"].get<std::string>().back(), 'Z');
  // Goes to the other project between two additions to p1, so the counts below also show that the
  // lists are kept apart.
  json second = add_release_note_entry(registry, kLocal, "7", "1.1.0", "Second", "");
  json third = add_release_note_entry(registry, kLocal, "p1", "1.1.0", "Faster", "Two\nlines");
  json listed = get_release_notes_for_project(registry, "p1").entries;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], third["id"]) << "newest first";
  EXPECT_EQ(get_release_notes_for_project(registry, "7").entries[0]["id"], second["id"]);

  // The null leaves the notes alone, while the title is replaced and trimmed.
  json edited = update_release_note_entry(registry, kLocal, "p1", first["id"],
                                          json{{"title", " New title "}, {"notes", nullptr}});
  EXPECT_EQ(edited["title"], "New title");
  EXPECT_EQ(edited["version"], "1.0.0");
  EXPECT_EQ(edited["notes"], "Only notes");
  EXPECT_EQ(edited["updated_at"].get<std::string>().back(), 'Z');
  // An addition refuses an empty version but an edit takes one, which is how an entry is hidden
  // from the page.
  EXPECT_EQ(update_release_note_entry(registry, kLocal, "p1", first["id"], json{{"version", ""}})["version"], "");

  EXPECT_TRUE(set_release_notes_public(registry, kLocal, "p1", true));
  EXPECT_TRUE(get_release_notes_for_project(registry, "p1").is_public);
  EXPECT_EQ(record("p1")["releaseNotesPublic"], true);

  // The project by its slug too, as the other project tools take it.
  json by_slug = add_release_note_entry(registry, kLocal, "Shop", "1.2.0", "By slug", "");
  // The entry added under "Shop" is found under the id p1, at the front of the same list; the
  // deletion then uses the slug in lower case.
  EXPECT_EQ(get_release_notes_for_project(registry, "p1").entries[0]["id"], by_slug["id"]);
  delete_release_note_entry(registry, kLocal, "shop", by_slug["id"]);

  delete_release_note_entry(registry, kLocal, "p1", first["id"]);
  // Deleting the same note again is a refusal, not a silent success, and the count after it shows
  // that the refused call took nothing from the list.
  EXPECT_EQ(refusal([&] { delete_release_note_entry(registry, kLocal, "p1", first["id"]); }),
            "Release note not found: " + first["id"].get<std::string>());
  // Three entries were added to p1 and two deleted, which leaves `third`.
  EXPECT_EQ(get_release_notes_for_project(registry, "p1").entries.size(), 1u);
}

TEST_F(ReleaseNotesTest, RefusalsChangeNothing) {
  // The whole file is compared as bytes after all the refusals, so even a save that only rewrote
  // the formatting would be noticed.
  std::string before = read_file(registry.file());
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // The length cases go one past each limit: 65, 256 and 65537. The tab and the carriage return
  // are among the characters refused even though notes may hold line feeds.
  const Case cases[] = {
      {[this] { add_release_note_entry(registry, kLocal, "x", "1.0", "t", ""); }, "Project not found: x"},
      {[this] { add_release_note_entry(registry, kLocal, "p1", "  ", "t", ""); }, "version is required"},
      {[this] { add_release_note_entry(registry, kLocal, "p1", "1.0", " ", " "); }, "title or notes is required"},
      {[this] { update_release_note_entry(registry, kLocal, "x", "n", json::object()); }, "Project not found: x"},
      {[this] { update_release_note_entry(registry, kLocal, "p1", "n", json::object()); }, "Release note not found: n"},
      {[this] { delete_release_note_entry(registry, kLocal, "x", "n"); }, "Project not found: x"},
      {[this] { set_release_notes_public(registry, kLocal, "x", true); }, "Project not found: x"},
      {[this] { add_release_note_entry(registry, kLocal, "p1", std::string(65, '1'), "t", ""); },
       "version is too long (at most 64 characters)"},
      {[this] { add_release_note_entry(registry, kLocal, "p1", "1.0", std::string(256, 't'), ""); },
       "title is too long (at most 255 characters)"},
      {[this] { add_release_note_entry(registry, kLocal, "p1", "1.0", "", std::string(64 * 1024 + 1, 'n')); },
       "notes is too long (at most 65536 bytes)"},
      {[this] { add_release_note_entry(registry, kLocal, "p1", "1.0", "a\tb", ""); },
       "title holds a control character"},
      {[this] { add_release_note_entry(registry, kLocal, "p1", "1.0", "", "a\rb"); },
       "notes holds a control character"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.message);
  EXPECT_EQ(read_file(registry.file()), before);
  // 255 characters of several bytes each are within the title's limit.
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, 510 in all, so a limit counted in bytes
  // would refuse this title.
  for (int i = 0; i < 255; ++i) wide += "\u00e9";
  EXPECT_EQ(add_release_note_entry(registry, kLocal, "p1", "1.0", wide, "")["title"], wide);
}

TEST_F(ReleaseNotesTest, ASyncFromTheInterfaceAlongsideAdditionsKeepsEveryEntry) {
  // Carries no notes, as a list that knows nothing of them would, so the sync has to keep those
  // already in the registry while it changes the name.
  json ui_list = json::array({{{"id", "p1"}, {"name", "Shop renamed"}}, {{"id", 7}}});
  std::thread syncing([&] {
    for (int i = 0; i < 20; ++i) projects::sync_projects(registry, ui_list);
  });
  // Runs while the other thread syncs, so a load and save outside the lock on either side could
  // overwrite an entry.
  for (int i = 0; i < 20; ++i) add_release_note_entry(registry, kLocal, "p1", "1." + std::to_string(i), "t", "");
  // The thread uses `registry` and `ui_list` by reference, and the checks below need both loops
  // finished.
  syncing.join();
  // Exactly 20 means no entry was lost or doubled; the new name shows that the sync's change
  // survived as well.
  EXPECT_EQ(get_release_notes_for_project(registry, "p1").entries.size(), 20u);
  EXPECT_EQ(get_release_notes_for_project(registry, "p1").name, "Shop renamed");
}

// Each organisation reaches the notes of its own projects only; another's project is an unknown id, and
// its record stays exactly as it was.
TEST_F(ReleaseNotesTest, AnotherOrganisationsProjectIsAnUnknownId) {
  // The third project has no organisation, to show that such a record is not open to everyone.
  write_file(registry.file(), json::array({{{"id", "pa"}, {"name", "Alpha"}, {"org_id", "org-a"}},
                                           {{"id", "pb"}, {"name", "Beta"}, {"org_id", "org-b"}},
                                           {{"id", "p0"}, {"name", "Nobody's"}}})
                                  .dump(2));
  const tenant::Tenant a = tenant::TenantTesting::organisation("org-a");
  const tenant::Tenant b = tenant::TenantTesting::organisation("org-b");
  json entry = add_release_note_entry(registry, a, "pa", "1.0", "Launch", "");
  ASSERT_TRUE(set_release_notes_public(registry, a, "pa", true));
  // Taken after A's own changes, so whatever the refused calls might write shows as a difference.
  const std::string before = read_file(registry.file());

  // A real note id, so that the edit and deletion by B are refused because of the project and not
  // for a wrong note.
  const std::string id = entry["id"];
  struct Case {
    std::function<void()> run;
    std::string refusal;
  };
  // Each kind of change is tried by B on A's project, then an addition to the project without an
  // organisation, and one by a tenant that belongs to none. The messages are those of an id that
  // does not exist, so they do not tell that the project is there.
  const std::vector<Case> cases = {
      {[&] { add_release_note_entry(registry, b, "pa", "2.0", "t", ""); }, "Project not found: pa"},
      {[&] {
         update_release_note_entry(registry, b, "pa", id, json{{"title", "x"}});
       },
       "Project not found: pa"},
      {[&] { delete_release_note_entry(registry, b, "pa", id); }, "Project not found: pa"},
      {[&] { set_release_notes_public(registry, b, "pa", false); }, "Project not found: pa"},
      {[&] { add_release_note_entry(registry, b, "p0", "2.0", "t", ""); }, "Project not found: p0"},
      {[&] { add_release_note_entry(registry, tenant::TenantTesting::nobody(), "pa", "2.0", "t", ""); },
       "Project not found: pa"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.run), c.refusal);
  EXPECT_EQ(read_file(registry.file()), before);

  // Reads refuse nothing, so the answer for A's project is compared field by field with that for
  // an id no project has: no entries, not public and no name.
  ProjectNotes seen_by_b = get_release_notes_for_project(registry, b, "pa");
  ProjectNotes unknown = get_release_notes_for_project(registry, b, "nothing");
  EXPECT_EQ(seen_by_b.entries, unknown.entries);
  EXPECT_EQ(seen_by_b.is_public, unknown.is_public);
  EXPECT_EQ(seen_by_b.name, unknown.name);
  EXPECT_EQ(get_release_notes_for_project(registry, a, "pa").entries.size(), 1u);
  EXPECT_TRUE(get_release_notes_for_project(registry, a, "pa").is_public);

  // B's own change leaves A's record and the order of the file as they were.
  add_release_note_entry(registry, b, "pb", "0.1", "Beta one", "");
  // Read from the file because the service would show only one project at a time, not the order of
  // the records.
  json list = json::parse(read_file(registry.file()));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "pa");
  EXPECT_EQ(list[0]["versionNotes"].size(), 1u);
  EXPECT_EQ(list[1]["versionNotes"][0]["title"], "Beta one");
}

}  // namespace
}  // namespace zom::release_notes
