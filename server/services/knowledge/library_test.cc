// The Knowledge Base files: the front-matter format, reading and the public view, the suggestion
// counter under concurrency, the export blocks and the export destination's path rule.
#include "services/knowledge/library.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/environment_testing.h"
#include "http/http_error.h"
#include "services/knowledge/front_matter.h"
#include "support/testing.h"

namespace zom::knowledge {
namespace {

using testing_support::read_file;
using testing_support::write_file;

class KnowledgeFiles : public ::testing::Test {
 protected:
  // Declared before f, because members are initialised in order of declaration and f's initialiser
  // asks ws for its root.
  testing_support::Workspace ws;
  // Built by hand rather than through folders(), so these tests do not depend on the environment's
  // settings. googletest makes a new fixture for each test, so files do not carry over.
  Folders f = [this] {
    Folders x;
    x.root = ws.root() / "knowledge";
    x.factory = x.root / "factory";
    x.user = x.root / "user";
    ensure_folders(x);
    return x;
  }();
};

// The rows fall into three groups: headers that are accepted, an empty one included; texts refused
// for want of a marker, a mapping or valid YAML, whose body must be the whole input; and a cut
// inside a value, which parsing accepts.
TEST(KnowledgeFrontMatter, CutAtTheFirstTwoMarkersWhereverTheyStand) {
  struct Case {
    std::string text;
    bool has_header;
    json header;
    std::string body;
  } cases[] = {
      {"---\ntitle: A\ntags: [x, y]\n---\n\nBody\n", true, {{"title", "A"}, {"tags", {"x", "y"}}}, "Body\n"},
      {"---\n---\nBody", true, json::object(), "Body"},
      {"No header", false, json::object(), "No header"},
      {"---\ntitle: A\nno end", false, json::object(), "---\ntitle: A\nno end"},
      {"---\n- a list\n---\nB", false, json::object(), "---\n- a list\n---\nB"},
      {"---\ntitle: [unclosed\n---\nB", false, json::object(), "---\ntitle: [unclosed\n---\nB"},
      // A value holding "---" ends the header there: what is left of it parses, the rest is body.
      {"---\ntitle: a --- b\n---\nB", true, {{"title", "a"}}, " b\n---\nB"},
      {"---\ncreated_at: 2026-01-01T10:00:00\nversion: 3\n---\n",
       true,
       {{"created_at", "2026-01-01T10:00:00"}, {"version", 3}},
       ""},
  };
  for (const auto& c : cases) {
    FrontMatter fm = parse_front_matter(c.text);
    EXPECT_EQ(fm.has_header, c.has_header) << c.text;
    EXPECT_EQ(fm.header, c.header) << c.text;
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
}

// "true" and "123" are the hard values here: written without quotes, they would come back as a
// boolean and a number, and the comparison of the headers would fail.
TEST(KnowledgeFrontMatter, DumpedHeadersReadBackWithTheirTypes) {
  json header = {{"id", "x"},
                 {"title", "Ünïcode: with colon"},
                 {"version", 2},
                 {"flag", "true"},
                 {"number_text", "123"},
                 {"tags", {"a", "b c"}},
                 {"empty", nullptr},
                 {"created_at", "2026-01-01T00:00:00"}};
  std::string text = dump_front_matter(header) + "Body";
  // rfind with position 0 can match at the start alone, so this tests for a prefix. It also shows
  // that id, the first key, is written first.
  EXPECT_EQ(text.rfind("---\nid: x\n", 0), 0u) << text;
  EXPECT_NE(text.find("Ünïcode"), std::string::npos) << "Unicode is written as such";
  FrontMatter back = parse_front_matter(text);
  EXPECT_EQ(back.header, header) << text;
  EXPECT_EQ(back.body, "Body");
  // An empty mapping must not be dumped as "{}"; the two marker lines follow each other directly.
  EXPECT_EQ(dump_front_matter(json::object()), "---\n---\n");
}

// Each file tests one rule: no header at all, header values of the wrong kind, a source taken from
// the header, a hidden name and a foreign extension. The last two must not be listed.
TEST_F(KnowledgeFiles, AFileWithoutFrontMatterReadsByItsNameAndSource) {
  write_file(f.user / "plain-note.md", "Just text.");
  write_file(f.factory / "seeded.md", "---\ntitle: Seeded\ntags: not-a-list\nstatus: bogus\n---\nS");
  write_file(f.root / "loose.md", "---\nsource: captured\nstatus: pending_verification\n---\nL");
  write_file(f.factory / ".hidden.md", "x");
  write_file(f.factory / "notes.txt", "x");

  std::vector<std::string> names;
  for (const auto& p : list_kb_paths(f)) names.push_back(p.filename().string());
  // The folder order shows here: by name alone, "loose.md" would come first, but the root folder
  // is listed last.
  EXPECT_EQ(names, (std::vector<std::string>{"plain-note.md", "seeded.md", "loose.md"}));

  Entry plain = read_kb_file(f, f.user / "plain-note.md");
  json view = meta_public(plain);
  EXPECT_EQ(view["id"], "plain-note");
  EXPECT_EQ(view["title"], "plain-note");
  EXPECT_EQ(view["category"], "Troubleshooting");
  EXPECT_EQ(view["source"], "user");
  EXPECT_EQ(view["status"], "unverified");
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(plain.content, "Just text.");
  // The time was read as "" and must be missing from the view, not shown as empty.
  EXPECT_FALSE(view.contains("last_suggested_at"));

  json seeded = meta_public(read_kb_file(f, f.factory / "seeded.md"));
  EXPECT_EQ(seeded["source"], "factory");
  // The header's tags are a text, so they give way to an empty list instead of becoming a single
  // tag.
  EXPECT_EQ(seeded["tags"], json::array());
  // "bogus" is dropped to null on reading, and the factory source then makes it "verified".
  EXPECT_EQ(seeded["status"], "verified");
  json loose = meta_public(read_kb_file(f, f.root / "loose.md"));
  EXPECT_EQ(loose["source"], "captured");
  EXPECT_EQ(loose["status"], "pending_verification");

  EXPECT_EQ(find_kb_path(f, "seeded"), f.factory / "seeded.md");
  // "../factory/seeded" would lead from the user folder to a file that exists, so an empty result
  // proves that the id itself was refused.
  for (const char* bad : {"../factory/seeded", "a/b", ".hidden", ""}) EXPECT_FALSE(find_kb_path(f, bad)) << bad;
}

TEST_F(KnowledgeFiles, TheCounterAddsAFrontMatterAndCountsEveryConcurrentSuggestion) {
  write_file(f.user / "fix.md", "Restart nginx.\n");
  // One call covers three paths: " fix " is found after trimming, "" is passed over and "missing"
  // has no file. The last two must not stop the first.
  increment_times_suggested_for_ids(f, {" fix ", "", "missing"});
  std::string text = read_file(f.user / "fix.md");
  FrontMatter fm = parse_front_matter(text);
  ASSERT_TRUE(fm.has_header) << text;
  EXPECT_EQ(fm.header["times_suggested"], 1);
  EXPECT_EQ(fm.header["id"], "fix");
  EXPECT_TRUE(fm.header["last_suggested_at"].is_string());
  EXPECT_TRUE(fm.header["updated_at"].is_string());
  // The file had no header, so its whole text has to reappear as the body behind the new one.
  EXPECT_EQ(fm.body, "Restart nginx.\n");

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      // Two threads add 50 each to the 1 counted above, which makes 101. A read and write without
      // a shared lock would lose some of these and end lower.
      for (int i = 0; i < 50; ++i) increment_times_suggested_for_ids(f, {"fix"});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(parse_front_matter(read_file(f.user / "fix.md")).header["times_suggested"], 101);
  // After 101 rewrites the body is still the original, so repeated rewriting adds or removes no
  // line breaks.
  EXPECT_EQ(parse_front_matter(read_file(f.user / "fix.md")).body, "Restart nginx.\n");
}

TEST_F(KnowledgeFiles, HeadersThatWouldNotSurviveARewriteAreLeftByteIdentical) {
  // The three texts are refused at different points: the first because its second marker stands
  // inside a line, the second because its YAML does not parse, the third because "many" is no
  // number, which throws only once the header has been accepted.
  for (const std::string& text :
       std::vector<std::string>{"---\ntitle: a --- b\n---\nBody", "---\ntitle: [unclosed\n---\nBody",
                                "---\ntimes_suggested: many\n---\nBody"}) {
    write_file(f.user / "odd.md", text);
    increment_times_suggested_for_ids(f, {"odd"});
    EXPECT_EQ(read_file(f.user / "odd.md"), text);
  }
}

TEST(KnowledgeBlocks, RenderReplaceInPlaceAndAppendAfterASeparator) {
  json entry = {
      {"id", "e1"}, {"title", "T"}, {"category", "Runbook"}, {"tags", json::array()}, {"content", "\n Do it. \n"}};
  std::string block = render_chunk_block(entry);
  // Compared in full, since upserting relies on the exact markers. The white space around "Do it."
  // is trimmed, and nothing follows the end marker.
  EXPECT_EQ(block,
            "<!-- tessaryn-chunk:e1:start -->\n# T\n\n> **ID**: `e1` | **Category**: Runbook | **Tags**: —\n\nDo it.\n"
            "<!-- tessaryn-chunk:e1:end -->");
  entry["tags"] = {"a", "b"};
  entry["extends"] = "base";
  EXPECT_NE(render_chunk_block(entry).find("| **Tags**: a, b | **Extends**: `base`"), std::string::npos);

  std::string once = upsert_block_in_text("", "e1", block);
  EXPECT_EQ(once, block + "\n");
  // The new block is longer than the old one, which shows that the replaced range comes from the
  // markers and not from the new block's length. The final line break is the one from the first
  // append.
  std::string twice = upsert_block_in_text(once, "e1", render_chunk_block(entry));
  EXPECT_EQ(twice, render_chunk_block(entry) + "\n");
  // "# Notes\n" keeps its own line break and gains "\n\n---\n\n", hence three breaks before the
  // dashes.
  EXPECT_EQ(upsert_block_in_text("# Notes\n", "e1", block), "# Notes\n\n\n---\n\n" + block + "\n");

  // An end marker before the start marker does not count.
  std::string broken = "<!-- tessaryn-chunk:e1:end -->\n<!-- tessaryn-chunk:e1:start -->\nold";
  EXPECT_THROW(upsert_block_in_text(broken, "e1", block), std::runtime_error);
}

TEST_F(KnowledgeFiles, ExportDestinationsStayInsideTheProjectFolder) {
  auto project = ws.root() / "projects" / "shop";
  std::filesystem::create_directories(project / "docs");
  std::filesystem::create_directories(ws.root() / "outside");
  // A link inside the project that leads out of it: "leak/x.md" looks harmless as text and can be
  // refused only by resolving the link.
  std::filesystem::create_symlink(ws.root() / "outside", project / "leak");

  // The .tessaryn folder does not exist yet, so a destination has to resolve even when part of its
  // path is still to be created.
  EXPECT_EQ(export_destination(project, ".tessaryn/chunks.md", ws.root() / "home"),
            std::filesystem::canonical(project) / ".tessaryn" / "chunks.md");
  EXPECT_EQ(export_destination(project, (project / "docs" / "kb.md").string(), ws.root() / "home"),
            std::filesystem::canonical(project) / "docs" / "kb.md");
  // The ways out: climbing up, an absolute system path, an absolute path to a neighbouring folder,
  // a link, and a path that enters docs and then climbs one level too far.
  for (const std::string& bad : std::vector<std::string>{
           "../x.md", "/etc/passwd", (ws.root() / "outside" / "x.md").string(), "leak/x.md", "docs/../../x.md"}) {
    try {
      export_destination(project, bad, ws.root() / "home");
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test as well.
      ADD_FAILURE() << bad << " was accepted";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 400) << bad;
      EXPECT_STREQ(e.what(), "Invalid path") << bad;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(ws.root() / "outside" / "x.md"));

  // Upserts through the user-file writer: one block after two exports; a broken file stays as it was.
  auto dest = export_destination(project, "docs/kb.md", ws.root() / "home");
  // Without tags and category on purpose: rendering has to cope with the missing fields.
  json entry = {{"id", "e1"}, {"title", "T"}, {"content", "C"}};
  upsert_chunk_in_file(project, dest, "e1", render_chunk_block(entry));
  upsert_chunk_in_file(project, dest, "e1", render_chunk_block(entry));
  // Equality with one block and one line break rules out a second copy, which would have brought a
  // separator with it.
  EXPECT_EQ(read_file(dest), render_chunk_block(entry) + "\n");
  write_file(dest, "<!-- tessaryn-chunk:e1:start -->\nno end");
  EXPECT_THROW(upsert_chunk_in_file(project, dest, "e1", render_chunk_block(entry)), std::runtime_error);
  // The throw comes from inside the update callback, so the old text must still be there in full.
  EXPECT_EQ(read_file(dest), "<!-- tessaryn-chunk:e1:start -->\nno end");
}

// A link that leads out of the project is refused as a path; a write that fails is reported as a
// failed write, whatever the folders on the way are called.
TEST_F(KnowledgeFiles, UpsertRefusesALinkOutAndReportsAFailedWriteAsOne) {
  const auto project = ws.root() / "projects" / "outside-shop";
  std::filesystem::create_directories(project / "docs");
  // Resolved here because the test calls upsert_chunk_in_file directly, without export_destination
  // to do it.
  const auto root = std::filesystem::canonical(project);
  // The link's target does not exist. A write that followed the link would create it, and the
  // existence check further down looks for exactly that.
  std::filesystem::create_symlink(ws.root() / "elsewhere.md", root / "docs" / "linked.md");
  json entry = {{"id", "e1"}, {"title", "T"}, {"content", "C"}};
  try {
    upsert_chunk_in_file(root, root / "docs" / "linked.md", "e1", render_chunk_block(entry));
    ADD_FAILURE() << "a link out of the project was written through";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_STREQ(e.what(), "Invalid path");
  }
  EXPECT_FALSE(std::filesystem::exists(ws.root() / "elsewhere.md"));

  // A link that leads to itself cannot be written: a failed write, and said as one (the project's
  // folder name holds "outside", which once made it a refused path).
  std::filesystem::create_symlink("loop.md", root / "docs" / "loop.md");
  try {
    upsert_chunk_in_file(root, root / "docs" / "loop.md", "e1", render_chunk_block(entry));
    ADD_FAILURE() << "a write through a link loop went through";
  } catch (const http::HttpError& e) {
    // The two handlers keep the outcomes apart: an HttpError would blame the caller's path, while
    // the expected runtime_error reports the failed write and must name the file.
    ADD_FAILURE() << "a failed write was answered as a refused path: " << e.status() << " " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("loop.md"), std::string::npos) << e.what();
  }
}

// The pairs differ in one member at a time: the product decides for factory entries and is ignored
// for user entries. A value that is no object gives false rather than an exception.
TEST(KnowledgeProductFilter, UserEntriesAndThisProductsFactoryEntriesOnly) {
  struct Case {
    json entry;
    bool shown;
  } cases[] = {
      {{{"source", "user"}}, true},
      {{{"source", "user"}, {"product", "other"}}, true},
      {{{"source", "factory"}, {"product", "tessaryn"}}, true},
      {{{"source", "factory"}}, false},
      {{{"source", "factory"}, {"product", "other"}}, false},
      {{{"source", "reconcile_capture"}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tessaryns(c.entry), c.shown) << c.entry.dump();
}

TEST_F(KnowledgeFiles, TheSeedIsInstalledOncePerVersion) {
  // The seed has no chunks folder, so the install must pass over that one and still reach
  // commands, which comes after it.
  testing_support::TempDir seed;
  write_file(seed / "knowledge" / "k1.md", "---\ntitle: K1\n---\nK");
  write_file(seed / "commands" / "c1.md", "---\ntitle: C1\n---\nC");
  Environment env = env_testing::settings_under(ws.root());
  env.knowledge_dir = f.root.string();  // TESSARYN_KNOWLEDGE_DIR as start-up reads it
  install_seed(env, Paths::under(ws.root()), seed.path(), "1.0.0");
  EXPECT_EQ(read_file(f.factory / "k1.md"), "---\ntitle: K1\n---\nK");
  EXPECT_EQ(read_file(f.factory / ".seed-version"), "1.0.0\n");
  EXPECT_TRUE(std::filesystem::exists(ws.root() / "data" / "commands" / "factory" / "c1.md"));

  // The edit works as a probe: it survives if the second install skips the folder and is lost if
  // files are copied again.
  write_file(f.factory / "k1.md", "changed by hand");
  install_seed(env, Paths::under(ws.root()), seed.path(), "1.0.0");
  EXPECT_EQ(read_file(f.factory / "k1.md"), "changed by hand") << "same version: left alone";
  // A new version replaces the edited file, so changes made by hand in the factory folder last
  // only until the next version.
  install_seed(env, Paths::under(ws.root()), seed.path(), "1.1.0");
  EXPECT_EQ(read_file(f.factory / "k1.md"), "---\ntitle: K1\n---\nK");
}

}  // namespace
}  // namespace zom::knowledge
