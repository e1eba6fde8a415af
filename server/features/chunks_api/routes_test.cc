// The /api/chunks routes in process against our own node: references as the user sees them (create,
// extend, fork, re-parent), image attachments, the export into a project file, the node stopped, the
// start-up migrations, and the sign-in rule and organisation scopes of self-host mode.
#include <gtest/gtest.h>

#include "base/tenant_testing.h"

#include <fstream>

#include "base/paths.h"
#include "base/version.h"
#include "http/router.h"
#include "services/chunks/chunk_refs.h"
#include "services/chunks/chunks.h"
#include "services/knowledge/front_matter.h"
#include "services/launcher_testing.h"
#include "services/org_module_testing.h"
#include "services/projects/registry.h"
#include "services/vek/client.h"
#include "services/vek/status.h"
#include "services/vek/vek_node_testing.h"
#include "support/testing.h"

namespace zom::chunks_api {
// Mounts the chunk module into an in-process app and sends it requests against a real node,
// checking both the answers and the files left on disk. WithNode starts the node before the module
// fixture is built, ChunkRoutes points the services at it and SelfHostChunkRoutes repeats this in
// self-host mode. Tests make chunks with make(), place factory files with seed(), send attachments
// with upload() and compare references with refs(). A factory file reaches the node only after a
// push, so tests that need it there call the sync themselves.
FeatureModule module();
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using module_testing::Answer;
using testing_support::read_file;
using testing_support::write_file;

// The images are found from the repository root, worked out from the resolved backend folder, so
// the tests do not depend on the directory they are started in.
fs::path sample(const std::string& name) {
  return version::repository_root(Paths::resolve().backend_root) / "server" / "services" / "storage" / "test_images" /
         name;
}

// Gives relative paths in sorted order, so they can be compared with a literal list. A folder that
// does not exist sets the error code, the loop never runs and the list is empty, which lets a test
// state "nothing was written" before the folder is there.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // increment(ec) is used in place of ++ because ++ would throw on a folder that cannot be read;
  // here the walk just ends.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A base class for the sake of order: bases are built from left to right and before the members of
// the class. The node therefore exists when OrgModuleTest receives the callbacks that use it, and
// it is destroyed after that base. As a member of ChunkRoutes it would come too late.
struct WithNode {
  vek::testing::RealNode node;
};

class ChunkRoutes : public WithNode, public module_testing::OrgModuleTest {
 protected:
  // Two callbacks point the services at the node, one through the environment and one through the
  // paths. Self-host mode has to be set in the environment callback, as the services take their
  // mode from there.
  explicit ChunkRoutes(bool self_host = false)
      : OrgModuleTest(
            [this, self_host](Environment& env, const fs::path&) {
              if (self_host) env.mode = "self-host";
              node.point(env);
            },
            [this](Paths& paths, const fs::path&) { node.point(paths); }) {
    // The folder opener is found on the PATH of the services' children: a recording one first.
    launcher = launcher_testing::launcher_with({{"PATH", (tmp.path() / "bin").string() + ":" + std::getenv("PATH")}});
  }
  void SetUp() override {
    // A recording file manager: reveal starts it with the folder.
    write_file(tmp.path() / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> " + (tmp.path() / "opened").string() + "\n");
    // Without the execute bit the search along the PATH would pass over the script and might find
    // the machine's own xdg-open.
    fs::permissions(tmp.path() / "bin" / "xdg-open", fs::perms::owner_all);
    // Sets up the module's routes for call() and app.handle(). It has to come after the script is
    // written and before the first request of a test.
    mount(module(), "chunk-routes-test-secret-0123456789");
    // A read first, so that writes are not refused by the fail-fast rule of a node not seen yet.
    ASSERT_EQ(knowledge::list_chunks(services, tenant::Tenant::local())["status"], "ok");
  }

  fs::path data() { return tmp.path() / "data"; }
  // The folder that data-location reports as the factory folder and that the factory push reads
  // from.
  fs::path seed_folder() { return data() / "chunks" / "factory"; }

  // For chunks that a test needs but does not examine. The status is checked with EXPECT because
  // ASSERT cannot be used in a function that returns a value; an empty token means a request
  // without a sign-in.
  json make(const json& body, const std::string& tok = "") {
    Answer a = call("POST", "/api/chunks", body, tok);
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body["chunk"];
  }
  // id -> ref of the listing.
  std::map<std::string, std::string> refs(const std::string& tok = "") {
    Answer a = call("GET", "/api/chunks", std::nullopt, tok);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    std::map<std::string, std::string> out;
    // A map forgets the order of the listing, so two results are equal when every chunk kept its
    // reference, wherever it stands in the list.
    for (const auto& c : a.body["chunks"]) out[c["id"]] = c["ref"];
    return out;
  }
  // Fills in the file part by hand instead of sending a multipart body. The name and type are
  // given apart from the file, so a test can claim something that the bytes do not bear out.
  http::Response upload(const std::string& chunk, const fs::path& file, const std::string& name,
                        const std::string& type, const std::string& tok = "") {
    fs::path copy = tmp.path() / "upload.bin";  // the frame's own copy of the part
    // Handling the upload may move or delete the file it is given; working on a copy keeps the
    // sample in the repository intact.
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    http::Request r = local_request("POST", "/api/chunks/" + chunk + "/attachments", tok);
    r.files["file"] = http::UploadedFile{copy, name, type, fs::file_size(copy)};
    return app.handle(r);
  }
  // Writes only the file. The text carries its own front matter, and the file name without ".md"
  // becomes the chunk's id.
  void seed(const std::string& id, const std::string& text) { write_file(seed_folder() / (id + ".md"), text); }
};

// The same fixture with the mode switched, for tests with the users alice and bob, who belong to
// different organisations.
class SelfHostChunkRoutes : public ChunkRoutes {
 protected:
  SelfHostChunkRoutes() : ChunkRoutes(true) {}
};

// Builds one small tree and follows its numbers. Roots count 0001, 0002, 0003 and extensions add a
// letter to the parent's number. It starts as 0001, 0001a, 0001b and 0002, gains the fork 0001c,
// and ends as 0001, 0001c, 0002, 0002a and 0003.
TEST_F(ChunkRoutes, ReferencesFollowRootsExtensionsForksAndNewParents) {
  ASSERT_TRUE(node.running()) << node.log();
  json one = make({{"title", "Nginx site"}, {"tags", {"nginx"}}, {"content", "server {}"}});
  EXPECT_EQ(one["ref"], "chk-0001");
  EXPECT_EQ(one["source"], "user");
  EXPECT_EQ(one["version"], 1);
  EXPECT_EQ(one["content"], "server {}");
  // The parent is named by its reference in upper case, yet the chunk keeps the parent's id, so a
  // later change of the parent's number does not break the link.
  json a = make({{"title", "With TLS"}, {"extends", "CHK-0001"}});
  EXPECT_EQ(a["ref"], "chk-0001a");
  EXPECT_EQ(a["extends"], one["id"]);
  json b = make({{"title", "With HTTP/2"}, {"extends", one["id"]}});
  EXPECT_EQ(b["ref"], "chk-0001b");
  // An empty extends means no parent, and the missing title is filled in by the create schema.
  json two = make({{"extends", ""}});
  EXPECT_EQ(two["ref"], "chk-0002");
  EXPECT_EQ(two["title"], "Untitled Chunk");

  Answer missing = call("POST", "/api/chunks", json{{"title", "x"}, {"extends", "chk-9999"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "Parent chunk not found: chk-9999") << missing.body.dump();

  // A fork is a sibling of its source: the next letters of the source's parent.
  Answer fork = call("POST", "/api/chunks/chk-0001a/fork");
  ASSERT_EQ(fork.status, 201) << fork.body.dump();
  EXPECT_EQ(fork.body["chunk"]["title"], "With TLS (fork)");
  // The letters a and b are taken below chk-0001, so the fork gets c; it is not numbered below
  // chk-0001a, the chunk it was made from.
  EXPECT_EQ(fork.body["chunk"]["ref"], "chk-0001c");
  EXPECT_EQ(fork.body["chunk"]["forked_from"], a["id"]);
  EXPECT_EQ(fork.body["chunk"]["extends"], one["id"]);

  // A chunk may not be put below itself or one of its extensions; nothing changes.
  for (const std::string& parent : {std::string("chk-0001"), std::string("chk-0001a")}) {
    Answer cycle = call("PUT", "/api/chunks/" + a["id"].get<std::string>(), json{{"extends", parent}});
    // Of the two rounds, the first names the parent the chunk already has and passes; the second
    // names the chunk itself, by reference while the path uses its id, and must be refused.
    if (parent == "chk-0001") {
      EXPECT_EQ(cycle.status, 200) << cycle.body.dump();  // its own parent again is fine
      continue;
    }
    EXPECT_EQ(cycle.status, 400);
    EXPECT_EQ(cycle.body,
              json({{"status", "error"}, {"message", "A chunk cannot extend itself or one of its extensions"}}));
  }
  // The longer way round to a cycle: chk-0001b extends chk-0001, so putting chk-0001 below it
  // would close a loop.
  Answer under_child = call("PUT", "/api/chunks/chk-0001", json{{"extends", "chk-0001b"}});
  EXPECT_EQ(under_child.status, 400) << under_child.body.dump();

  // Re-parenting numbers the chunk under its new parent at once, in the answer of the change; a
  // listing renumbers nothing.
  Answer moved = call("PUT", "/api/chunks/chk-0001b", json{{"extends", two["id"]}, {"title", "Moved"}});
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  // Nothing extends chk-0002 yet, so the moved chunk gets the first letter there.
  EXPECT_EQ(moved.body["chunk"]["ref"], "chk-0002a");
  EXPECT_EQ(moved.body["chunk"]["title"], "Moved");
  Answer root = call("PUT", "/api/chunks/chk-0001a", json{{"extends", ""}});
  ASSERT_EQ(root.status, 200) << root.body.dump();
  EXPECT_TRUE(root.body["chunk"]["extends"].is_null());
  // Roots 0001 and 0002 exist, so a chunk that loses its parent becomes 0003. Sending the same
  // change again must not use up 0004.
  EXPECT_EQ(root.body["chunk"]["ref"], "chk-0003");
  EXPECT_EQ(call("PUT", "/api/chunks/chk-0003", json{{"extends", ""}}).body["chunk"]["ref"], "chk-0003")
      << "a root stays the root it is";
  auto listed = refs();
  EXPECT_EQ(listed[one["id"]], "chk-0001");
  EXPECT_EQ(listed[a["id"]], "chk-0003");
  EXPECT_EQ(listed[two["id"]], "chk-0002");
  EXPECT_EQ(listed[b["id"]], "chk-0002a");
  // The fork keeps its c although a and b have left that parent: a number changes only when its
  // own chunk moves.
  EXPECT_EQ(listed[fork.body["chunk"]["id"]], "chk-0001c");
  // A second listing must give the same map, which shows that reading has no effect on the
  // numbers.
  EXPECT_EQ(refs(), listed);

  Answer got = call("GET", "/api/chunks/CHK-0002A");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["chunk"]["id"], b["id"]);
  EXPECT_EQ(call("GET", "/api/chunks/chk-0404").body, json({{"status", "error"}, {"message", "Chunk not found"}}));
  EXPECT_EQ(call("PUT", "/api/chunks/chk-0404", json{{"title", "x"}}).status, 404);

  // chk-0002 still has the extension chk-0002a at this point; that does not stop the deletion.
  ASSERT_EQ(call("DELETE", "/api/chunks/chk-0002").status, 200);
  EXPECT_EQ(call("GET", "/api/chunks/chk-0002").status, 404);
  // Deleted by reference and then asked for by id, so both ways of naming the chunk must stop
  // finding it.
  EXPECT_EQ(call("DELETE", "/api/chunks/" + two["id"].get<std::string>()).status, 404);
}

// One factory chunk, one entry of another product and one user chunk are on the node. The test
// checks what the listing shows, which changes are refused, and how a fork becomes an ordinary
// user chunk.
TEST_F(ChunkRoutes, FactoryChunksAreReadOnlyAndForkToUserChunks) {
  seed("tessaryn-chunk-env", "---\ntitle: Env file\ntags: [env]\n---\nKEY=value\n");
  knowledge::sync_factory_chunks_to_vek(services);
  // Another product's factory chunks never show.
  vek::client::sync_factory_entries(services.vek, "/v1/chunks/factory",
                                    json::array({{{"id", "other-1"}, {"title", "O"}}}), "other");
  json user = make({{"title", "Mine"}});
  Answer list = call("GET", "/api/chunks");
  // Two and not three: the entry "other-1" is left out. The size is asserted because the lines
  // below index into the array.
  ASSERT_EQ(list.body["chunks"].size(), 2u) << list.body.dump();
  EXPECT_EQ(list.body["chunks"][0]["id"], "tessaryn-chunk-env");
  EXPECT_EQ(list.body["chunks"][0]["source"], "factory");
  // The node keeps no reference on its factory entries: the listing shows the fallback.
  EXPECT_EQ(list.body["chunks"][0]["ref"], "chk-tessar");

  EXPECT_EQ(call("PUT", "/api/chunks/tessaryn-chunk-env", json{{"title", "x"}}).body["message"],
            "Factory chunks are read-only. Fork it first.");
  // 403 for an attachment that does not exist as well, so the rule about factory chunks is applied
  // before the attachment is looked for.
  EXPECT_EQ(call("DELETE", "/api/chunks/tessaryn-chunk-env").status, 403);
  EXPECT_EQ(call("DELETE", "/api/chunks/tessaryn-chunk-env/attachments/x").status, 403);
  // A genuine PNG with a matching name and type, so the only thing left to refuse is the factory
  // chunk as its target.
  http::Response up = upload("tessaryn-chunk-env", sample("pixel.png"), "a.png", "image/png");
  EXPECT_EQ(up.status, 403) << up.body;

  // Forked by the reference the listing showed for it.
  Answer fork = call("POST", "/api/chunks/chk-tessar/fork");
  ASSERT_EQ(fork.status, 201) << fork.body.dump();
  EXPECT_EQ(fork.body["chunk"]["source"], "user");
  EXPECT_EQ(fork.body["chunk"]["title"], "Env file (fork)");
  // The fork holds the text after the front matter, with its final newline; title and tags arrive
  // as fields of their own.
  EXPECT_EQ(fork.body["chunk"]["content"], "KEY=value\n");
  EXPECT_EQ(fork.body["chunk"]["tags"], json({"env"}));
  EXPECT_EQ(fork.body["chunk"]["forked_from"], "tessaryn-chunk-env");
  // The factory chunk takes no number from the user's: the user's first chunk is chk-0001, and the
  // factory keeps the reference it showed.
  auto numbers = refs();
  EXPECT_EQ(numbers[user["id"]], "chk-0001");
  // "Mine" took chk-0001, so the fork is the second root. The factory chunk lies between the two
  // in time but uses up no number.
  EXPECT_EQ(fork.body["chunk"]["ref"], "chk-0002");
  EXPECT_EQ(numbers["tessaryn-chunk-env"], "chk-tessar");
}

// Every shipped chunk carries a reference of its own: valid, unique, and one the listing shows as is.
TEST(ShippedChunks, CarryValidReferencesOfTheirOwn) {
  // Works on the seed files in the repository, found from the test support folder two levels up,
  // and needs neither a node nor a mounted module.
  fs::path seed = fs::path(TESSARYN_TEST_SUPPORT_DIR).parent_path().parent_path() / "server" / "seed" / "chunks";
  std::set<std::string> seen;
  for (const auto& file : fs::directory_iterator(seed)) {
    if (file.path().extension() != ".md") continue;
    json header = knowledge::parse_front_matter(read_file(file.path())).header;
    std::string ref = header.value("ref", "");
    EXPECT_TRUE(knowledge::parse_chunk_ref(ref).has_value()) << file.path().filename() << ": ref " << ref;
    // chunk_ref() falls back to a reference made from the id when the header's own cannot be used;
    // getting the same text back shows that the fallback was not needed.
    EXPECT_EQ(knowledge::chunk_ref(header), ref) << file.path().filename();
    // insert() reports false in second when the set already holds the value, so a reference used
    // by two files fails at the second one.
    EXPECT_TRUE(seen.insert(ref).second) << ref << " twice";
  }
  // Without this the test would pass on a folder with no .md files in it.
  EXPECT_FALSE(seen.empty());
}

// Follows the images of one chunk from refused uploads through storing, serving and a title change
// to deletion. The folder is named from title and id: "Diagrams!" gives "diagrams--" followed by
// the id.
TEST_F(ChunkRoutes, ImagesMustBeWhatTheySayAndFollowTheirChunk) {
  json c = make({{"title", "Diagrams!"}});
  std::string id = c["id"];
  fs::path images = node.library() / "chunks" / "images";

  http::Response text = upload(id, sample("page.html"), "notes.txt", "text/plain");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(json::parse(text.body)["message"], "Only image files (JPEG, PNG, WebP, GIF) are allowed.");
  // The declared type is an image here but the bytes are HTML, so the check has to look at the
  // content and not only at the claim.
  http::Response html = upload(id, sample("page.html"), "x.html", "image/png");
  EXPECT_EQ(html.status, 400) << html.body;
  http::Response wrong = upload(id, sample("pixel.gif"), "x.png", "image/png");  // a GIF declared as PNG
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  // All three refusals happened before anything was stored; a leftover file or folder content
  // would show here.
  EXPECT_EQ(files_in(images), std::vector<std::string>{});

  http::Response png = upload(id, sample("pixel.png"), "diagram.PNG", "image/png");
  ASSERT_EQ(png.status, 201) << png.body;
  json att = json::parse(png.body)["attachment"];
  std::string att_id = att["id"];
  EXPECT_EQ(att["filename"], "diagram.PNG");
  EXPECT_EQ(att["url"], "/api/chunks/" + id + "/attachments/" + att_id);
  // The file is stored under the attachment's id, not under the name the user gave. The suffix is
  // taken over as sent, upper case included, because it fits the type.
  EXPECT_EQ(files_in(images), std::vector<std::string>{"diagrams--" + id + "/" + att_id + ".PNG"});
  // The bytes and the declared type agree on WebP and only the name says .png. The upload passes,
  // and the stored file gets the suffix of its real type.
  http::Response webp = upload(id, sample("pixel.webp"), "pic.png", "image/webp");  // suffix of another type
  ASSERT_EQ(webp.status, 201) << webp.body;
  std::string webp_id = json::parse(webp.body)["attachment"]["id"];
  EXPECT_TRUE(fs::exists(images / ("diagrams--" + id) / (webp_id + ".webp")));
  EXPECT_EQ(call("GET", "/api/chunks/" + id).body["chunk"]["attachments"].size(), 2u);

  // After a title change the images are still found, in the older folder.
  ASSERT_EQ(call("PUT", "/api/chunks/" + id, json{{"title", "Renamed"}}).status, 200);
  http::Request get = local_request("GET", "/api/chunks/" + id + "/attachments/" + att_id);
  http::Response served = app.handle(get);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.content_type, "image/png");
  EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
  // An empty header value shows that the image goes out inline; the HTML file further down must
  // have the header.
  EXPECT_EQ(served.header("Content-Disposition"), "");
  ASSERT_TRUE(served.file);
  EXPECT_EQ(served.file->size(), fs::file_size(sample("pixel.png")));

  // Anything else found there (older data) only ever goes out as a download.
  write_file(images / ("diagrams--" + id) / "old.html", read_file(sample("page.html")));
  http::Request old = local_request("GET", "/api/chunks/" + id + "/attachments/old");
  http::Response as_file = app.handle(old);
  ASSERT_EQ(as_file.status, 200);
  // The file's own type is not passed on, so the page is not rendered as HTML in a browser.
  EXPECT_EQ(as_file.content_type, "application/octet-stream");
  EXPECT_NE(as_file.header("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/chunks/" + id + "/attachments/nothing").body["message"], "Attachment not found");
  // The attachment id is a real one, but it counts only together with its own chunk.
  EXPECT_EQ(call("GET", "/api/chunks/nochunk/attachments/" + att_id).status, 404);

  Answer gone = call("DELETE", "/api/chunks/" + id + "/attachments/" + webp_id);
  ASSERT_EQ(gone.status, 200);
  // The answer names the stored file, id and corrected suffix, and not the uploaded name
  // "pic.png". Deleting it a second time names nothing.
  EXPECT_EQ(gone.body["deleted"], webp_id + ".webp");
  EXPECT_EQ(call("GET", "/api/chunks/" + id).body["chunk"]["attachments"].size(), 1u);
  EXPECT_TRUE(call("DELETE", "/api/chunks/" + id + "/attachments/" + webp_id).body["deleted"].is_null());

  ASSERT_EQ(call("DELETE", "/api/chunks/" + id).status, 200);
  // The folder still carries the first title, as the rename did not move it. Deleting the chunk
  // has to find it by the id, and removes it together with the PNG and the old HTML file left
  // inside.
  EXPECT_FALSE(fs::exists(images / ("diagrams--" + id)));
}

TEST_F(ChunkRoutes, AnOlderAttachmentFolderMovesOnTheNextUpload) {
  json c = make({{"title", "Old one"}});
  std::string id = c["id"];
  // The older layout kept attachments under attachments/chunks, in a folder named by the id alone.
  // The file is put there by hand, as no route writes to that place now.
  fs::path legacy = node.library() / "attachments" / "chunks" / id;
  write_file(legacy / "before.png", read_file(sample("pixel.png")));
  // The older place is readable before any move. handle() needs a request it can change, so a
  // temporary one is made on the heap and dereferenced; it lives until the end of this statement.
  EXPECT_EQ(
      app.handle(*std::make_unique<http::Request>(local_request("GET", "/api/chunks/" + id + "/attachments/before")))
          .content_type,
      "image/png");
  ASSERT_EQ(upload(id, sample("pixel.jpg"), "photo.jpeg", "image/jpeg").status, 201);
  EXPECT_FALSE(fs::exists(legacy));
  fs::path moved = node.library() / "chunks" / "images" / ("old-one--" + id);
  EXPECT_TRUE(fs::exists(moved / "before.png"));
  // The older before.png and the new photo: the upload brought the whole folder along instead of
  // starting a second one beside it.
  EXPECT_EQ(files_in(moved).size(), 2u);
}

// Exports twice into the same project and checks that file and record are there once, then tries
// targets and projects that must be refused.
TEST_F(ChunkRoutes, ExportWritesOneBlockPerChunkAndRecordsIt) {
  fs::path project = tmp.path() / "projects" / "shop";
  fs::create_directories(project);
  // The folder of "p2" is a single space, which has to count as not set; an empty path must not be
  // taken for a real folder.
  projects::save_projects(services.projects,
                          json::array({{{"id", "p1"}, {"name", "Shop"}, {"projectFolder", project.string()}},
                                       {{"id", "p2"}, {"name", "Empty"}, {"projectFolder", " "}}}));
  json parent = make({{"title", "Base"}});
  // The blank lines and the space around the content are there to be trimmed: the exported block
  // holds just "services: {}".
  json c = make({{"title", "Compose file"},
                 {"tags", {"docker", "compose"}},
                 {"content", "\n services: {}\n\n"},
                 {"extends", parent["id"]}});
  std::string id = c["id"];
  // The second round must replace the block between the start and end markers and renew the
  // record. Appending would leave two blocks in the file and two records on the chunk.
  for (int round = 0; round < 2; ++round) {
    Answer a = call("POST", "/api/chunks/export", json{{"chunk_ids", {"chk-0001a", "nope"}}, {"project_id", "p1"}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    // The chunk was named by reference and is answered by id. The unknown "nope" is listed as
    // missing and does not stop the rest of the export.
    EXPECT_EQ(a.body["exported"], json({id}));
    EXPECT_EQ(a.body["missing"], json({"nope"}));
    EXPECT_EQ(a.body["project"], "Shop");
    // The destination is answered with links resolved, and the temporary folder may itself lie
    // behind a link, so the expected path is made canonical too.
    EXPECT_EQ(a.body["dest"], (fs::canonical(project) / ".tessaryn" / "chunks.md").string());
  }
  std::string text = read_file(project / ".tessaryn" / "chunks.md");
  EXPECT_EQ(text, "<!-- tessaryn-chunk:" + id + ":start -->\n# Compose file\n\n> **Ref**: `chk-0001a` | **ID**: `" +
                      id + "` | **Source**: user | **Tags**: docker, compose | **Extends**: `" +
                      parent["id"].get<std::string>() + "`\n\nservices: {}\n<!-- tessaryn-chunk:" + id + ":end -->\n");
  json records = call("GET", "/api/chunks/" + id).body["chunk"]["exported_to"];
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["project_id"], "p1");
  EXPECT_EQ(records[0]["project_name"], "Shop");

  Answer outside = call("POST", "/api/chunks/export",
                        json{{"chunk_ids", {id}}, {"project_id", "p1"}, {"dest_file", "../outside.md"}});
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body, json({{"status", "error"}, {"message", "Invalid path"}}));
  // "../outside.md" would land beside the project folder, in projects/outside.md, so that is the
  // place to look for a stray file.
  EXPECT_FALSE(fs::exists(project.parent_path() / "outside.md"));
  // "link/out.md" has no ".." in it and looks like a path inside the project, but the link leads
  // to the temporary folder above it. The check has to follow links and not only read the text of
  // the path.
  fs::create_directory_symlink(tmp.path(), project / "link");
  EXPECT_EQ(
      call("POST", "/api/chunks/export", json{{"chunk_ids", {id}}, {"project_id", "p1"}, {"dest_file", "link/out.md"}})
          .status,
      400);
  // An id that is not in the registry and a project without a usable folder are told apart by
  // their messages.
  EXPECT_EQ(call("POST", "/api/chunks/export", json{{"chunk_ids", {id}}, {"project_id", "p9"}}).body["message"],
            "Project not found");
  EXPECT_EQ(call("POST", "/api/chunks/export", json{{"chunk_ids", {id}}, {"project_id", "p2"}}).body["message"],
            "Project has no projectFolder set");
}

// Goes through three states: everything set up with the node running, the node killed, and the
// node back. The seed file is written but not pushed, so while the node is down it can be answered
// only from the disk.
TEST_F(ChunkRoutes, WithTheNodeDownTheSeedAnswersAndWritesStop) {
  seed("seed-a", "---\ntitle: Seed A\nslug: old-slug\n---\nBody A\n");
  fs::path project = tmp.path() / "projects" / "p";
  fs::create_directories(project);
  // The project's id is the number 7, while the export names it as the text "7"; the two have to
  // match, and the record keeps the text.
  projects::save_projects(services.projects,
                          json::array({{{"id", 7}, {"name", "P"}, {"projectFolder", project.string()}}}));
  // Made while the node still runs, because it stands for data that exists but cannot be reached
  // later.
  json user = make({{"title", "User one"}});
  node.kill();

  // The seed answers, saying the node is out of reach; the listing writes nothing, the seed file
  // keeps its reference (none: the fallback is shown).
  Answer list = call("GET", "/api/chunks");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  // Only the seed is listed. The user's chunk is on the node and cannot be shown, which is why the
  // answer also carries the warning.
  ASSERT_EQ(list.body["chunks"].size(), 1u);
  EXPECT_EQ(list.body["chunks"][0]["id"], "seed-a");
  EXPECT_EQ(list.body["chunks"][0]["ref"], "chk-seeda");
  EXPECT_EQ(list.body["vek_available"], false);
  EXPECT_EQ(list.body["warning"], vek::client::kOfflineText);
  // Compared as a whole, so even a reference or a reordered header line written by the listing
  // would show.
  EXPECT_EQ(read_file(seed_folder() / "seed-a.md"), "---\ntitle: Seed A\nslug: old-slug\n---\nBody A\n");

  // Creating and forking both need the node to store the result, the fork too, although its source
  // is readable from the disk.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/chunks"}, {"POST", "/api/chunks/seed-a/fork"}}) {
    Answer a = call(method, path, json::object());
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body["error"], vek::client::kFailFastText) << a.body.dump();
  }
  // The user's chunk is out of reach, not gone.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/chunks/" + user["id"].get<std::string>()},
                                                        {"GET", "/api/chunks/chk-0001"},
                                                        {"PUT", "/api/chunks/" + user["id"].get<std::string>()}}) {
    // The same body goes with every method; the reads have no use for it. 503 and not 404 matters
    // here, since "not found" would tell the user that the chunk is lost.
    Answer a = call(method, path, json{{"title", "x"}});
    EXPECT_EQ(a.status, 503) << method << " " << path << " " << a.body.dump();
    EXPECT_NE(a.body.dump().find("The knowledge node is offline"), std::string::npos) << a.body.dump();
  }

  // An export works without the node because the chunk comes from the seed folder. Its record goes
  // there as well, into the front matter of the seed file, where the next read finds it.
  Answer exported = call("POST", "/api/chunks/export", json{{"chunk_ids", {"chk-seeda"}}, {"project_id", "7"}});
  ASSERT_EQ(exported.status, 200) << exported.body.dump();
  EXPECT_EQ(exported.body["exported"], json({"seed-a"}));
  EXPECT_NE(read_file(seed_folder() / "seed-a.md").find("exported_to:"), std::string::npos);
  json records = call("GET", "/api/chunks/seed-a").body["chunk"]["exported_to"];
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["project_id"], "7");
  EXPECT_EQ(records[0]["project_name"], "P");
  EXPECT_EQ(records[0]["dest"], (fs::canonical(project) / ".tessaryn" / "chunks.md").string());

  // Back up: the user's chunk is there again and the factory's reference is the one shown before.
  node.restart();
  // The push is called directly, so the listing that follows does not depend on when the
  // supervision thread notices the node.
  knowledge::sync_factory_chunks_to_vek(services);
  Answer again = call("GET", "/api/chunks");
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["vek_available"], true);
  EXPECT_FALSE(again.body.contains("warning"));
  auto numbers = refs();
  // Shown as chk-seeda from the disk before and from the node now: both ways make the same
  // fallback from the id "seed-a".
  EXPECT_EQ(numbers["seed-a"], "chk-seeda");
  EXPECT_EQ(numbers[user["id"]], "chk-0001");
}

TEST_F(ChunkRoutes, WhereChunksAreKeptAndOpeningThem) {
  Answer where = call("GET", "/api/chunks/data-location");
  ASSERT_EQ(where.status, 200);
  // In local mode the user folder is the library's chunks folder itself, without a level for an
  // organisation.
  EXPECT_EQ(where.body["user"]["path"], (node.library() / "chunks").string());
  EXPECT_EQ(where.body["factory"]["path"], seed_folder().string());
  EXPECT_EQ(where.body["factory"]["display_path"], seed_folder().string());
  // The answer comes back before the opener has run, so the test waits for the script's file, up
  // to 1000 × 10 ms = 10 seconds, and goes on as soon as there is text in it.
  Answer reveal = call("POST", "/api/chunks/reveal-factory");
  ASSERT_EQ(reveal.status, 200) << reveal.body.dump();
  EXPECT_EQ(reveal.body["path"], seed_folder().string());
  // The opener is started without waiting for it.
  for (int i = 0; i < 1000 && read_file(tmp.path() / "opened").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The script appends one line per start, so an exact match shows that it ran once and got the
  // factory folder.
  EXPECT_EQ(read_file(tmp.path() / "opened"), seed_folder().string() + "\n");

  // Without a folder opener to start, nothing is opened: a failure, not "ok".
  fs::create_directories(tmp.path() / "no-opener");
  // Replacing the launcher is enough to take the opener away: its PATH now names one empty folder,
  // so neither the script nor the machine's own opener can be found.
  launcher = launcher_testing::launcher_with({{"PATH", (tmp.path() / "no-opener").string()}});
  for (const char* path : {"/api/chunks/reveal", "/api/chunks/reveal-factory"}) {
    Answer refused = call("POST", path);
    EXPECT_EQ(refused.status, 500) << path << " " << refused.body.dump();
    EXPECT_NE(refused.body.dump().find("folder opener"), std::string::npos) << refused.body.dump();
  }
}

TEST_F(ChunkRoutes, OlderChunkFilesMoveIntoTheirFoldersAtStart) {
  // "Chunk" is written with a capital here and in lower case at the end of the test, and both must
  // be recognised. The file names no source and still goes to the factory folder, because it comes
  // from the knowledge folder.
  write_file(data() / "knowledge" / "x.md", "---\ncategory: Chunk\ntitle: From KB\ntags: [a]\n---\nKB body\n");
  write_file(data() / "knowledge" / "kept.md", "---\ncategory: Runbook\n---\nstays\n");
  // A loose file in the chunks folder that names no source is a user chunk and belongs in the
  // node's library; the one below it says "source: factory" and goes to the factory folder.
  write_file(data() / "chunks" / "u.md", "---\ntitle: Loose user chunk\ncreated_at: '2026-01-01T00:00:00'\n---\nU\n");
  write_file(data() / "chunks" / "f.md", "---\nsource: factory\ntitle: Loose factory\n---\nF\n");
  fs::create_directories(node.library() / "chunks");
  knowledge::migrate_chunk_files(services.paths);

  EXPECT_FALSE(fs::exists(data() / "knowledge" / "x.md"));
  EXPECT_TRUE(fs::exists(data() / "knowledge" / "kept.md"));
  // The moved file is checked in parts, as the header gains a source line it did not have before.
  std::string moved = read_file(seed_folder() / "x.md");
  EXPECT_NE(moved.find("source: factory"), std::string::npos) << moved;
  EXPECT_NE(moved.find("title: From KB"), std::string::npos) << moved;
  EXPECT_NE(moved.find("KB body"), std::string::npos) << moved;
  EXPECT_TRUE(fs::exists(seed_folder() / "f.md"));
  EXPECT_TRUE(fs::exists(node.library() / "chunks" / "u.md"));
  // Lists everything below the chunks folder, so a loose file left behind or a copy of u.md would
  // fail the comparison.
  EXPECT_EQ(files_in(data() / "chunks"), (std::vector<std::string>{"factory/f.md", "factory/x.md"}));

  // The node lists the moved file as a user chunk.
  Answer got = call("GET", "/api/chunks/u");
  // The file name without its suffix serves as the id, so the moved chunk can be asked for as "u".
  ASSERT_EQ(got.status, 200) << got.body.dump();
  EXPECT_EQ(got.body["chunk"]["source"], "user");
  EXPECT_EQ(got.body["chunk"]["title"], "Loose user chunk");

  // A second start finds nothing left to move.
  write_file(data() / "knowledge" / "x.md", "---\ncategory: chunk\n---\nagain\n");
  knowledge::migrate_chunk_files(services.paths);
  // The new x.md meets one of the same name in the factory folder. It is taken out of the
  // knowledge folder all the same, and the file that was moved first keeps its text, "KB body".
  EXPECT_FALSE(fs::exists(data() / "knowledge" / "x.md"));
  EXPECT_NE(read_file(seed_folder() / "x.md").find("KB body"), std::string::npos);
}

// First checks that requests without a sign-in are refused, then has alice own a chunk and bob try
// to reach it by listing, reading, changing, deleting and attaching.
TEST_F(SelfHostChunkRoutes, NeedsASignInAndKeepsOrganisationsApart) {
  expect_sign_in_required({{"GET", "/api/chunks"},
                           {"GET", "/api/chunks/x"},
                           {"GET", "/api/chunks/data-location"},
                           {"POST", "/api/chunks/reveal"},
                           {"POST", "/api/chunks/reveal-factory"},
                           {"DELETE", "/api/chunks/x"},
                           {"POST", "/api/chunks/x/fork"},
                           {"GET", "/api/chunks/x/attachments/y"}},
                          "Sign in required to use Chunks.");
  ASSERT_EQ(call("GET", "/api/chunks", std::nullopt, token(alice)).status, 200);
  json mine = make({{"title", "Alice's"}}, token(alice));
  EXPECT_EQ(mine["ref"], "chk-0001");
  json theirs = make({{"title", "Bob's"}}, token(bob));
  EXPECT_EQ(theirs["ref"], "chk-0001");  // each organisation numbers its own
  std::string id = mine["id"];
  // Both organisations have a chk-0001, so a reference could not tell the chunks apart; the id
  // can.
  EXPECT_EQ(refs(token(bob)).count(id), 0u);
  // Bob gets 404, as for an id that does not exist, rather than an answer that would confirm the
  // chunk to him.
  EXPECT_EQ(call("GET", "/api/chunks/" + id, std::nullopt, token(bob)).status, 404);
  EXPECT_EQ(call("PUT", "/api/chunks/" + id, json{{"title", "x"}}, token(bob)).status, 404);
  EXPECT_EQ(call("DELETE", "/api/chunks/" + id, std::nullopt, token(bob)).status, 404);
  EXPECT_EQ(upload(id, sample("pixel.png"), "a.png", "image/png", token(bob)).status, 404);
  // The very same upload that was refused for bob passes for alice, so the refusal was about the
  // organisation and not about the image.
  ASSERT_EQ(upload(id, sample("pixel.png"), "a.png", "image/png", token(alice)).status, 201);
  // Chunk files and images both lie below the organisation's own folder, so nothing of alice's is
  // in the place that local mode uses.
  EXPECT_EQ(files_in(node.library() / "chunks" / "org-a" / "images").size(), 1u);
  EXPECT_TRUE(fs::exists(node.library() / "chunks" / "org-a" / (id + ".md")));
  Answer where = call("GET", "/api/chunks/data-location", std::nullopt, token(bob));
  EXPECT_EQ(where.body["user"]["path"], (node.library() / "chunks" / "org-b").string());
  // Reveal answers the path and opens nothing on a server.
  ASSERT_EQ(call("POST", "/api/chunks/reveal", std::nullopt, token(bob)).status, 200);
  // The recording script creates this file when it is started, so its absence shows that no opener
  // ran although the route answered 200.
  EXPECT_FALSE(fs::exists(tmp.path() / "opened"));
}

}  // namespace
}  // namespace zom::chunks_api
