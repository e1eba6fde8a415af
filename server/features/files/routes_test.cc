// The /files routes from outside, against the built backend: uploads with curl, who is served what,
// workspace list and project archives, whole-folder archives, backups and restores.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/digests.h"
#include "base/strings.h"
#include "services/archive/archive_test_util.h"
#include "services/storage/storage_test_util.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::files {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::CurlAnswer;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::TempDir;
namespace arc = zom::archive::testing;

// What the curl helpers hand back. `raw` and `headers` hold the answer as received, and `body` is
// the same text parsed as JSON. For a body that is no JSON, such as a served image, `body` is the
// parser's discarded value, so checks on file contents compare `raw`.
struct Answer {
  int status = 0;
  json body;
  std::string raw, headers;
  // Falls back to the raw text when the body is no JSON object, so a failed comparison still shows
  // what the server sent. A JSON object without an "error" member gives an empty string.
  std::string error() const { return body.is_object() ? body.value("error", "") : raw; }
  // The line break is part of the match, so the value has to end there: "Content-Type: image/png"
  // does not match a line that goes on with a charset. The comparison is case-sensitive for name
  // and value alike.
  bool has_header(const std::string& line) const { return headers.find(line + "\r\n") != std::string::npos; }
};

// The `false` turns the parser's exceptions off: image or archive bytes give a discarded value
// instead of ending the test with a throw.
Answer from_curl(const CurlAnswer& a) { return {a.status, json::parse(a.body, nullptr, false), a.body, a.headers}; }

// Every file and folder under a folder, relative to it ("dir/" for folders), with content digests.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // A sorted map, so two snapshots compare equal whatever order the file system lists its entries
  // in. One comparison then shows an added, removed or changed file.
  std::map<std::string, std::string> out;
  // The iterator throws when the folder does not exist, so a test has to make sure that it does
  // before it takes a snapshot.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // Folders count too: one left behind empty makes two snapshots differ even though no file
    // changed.
    if (it->is_directory()) out[rel + "/"] = "";
    else out[rel] = storage::md5_hex_of_file(it->path());
  }
  return out;
}

// The member names of a downloaded archive, folders ending in "/".
std::vector<std::string> members(const fs::path& archive) {
  // Python's own modules read the archive, so the list does not rest on the backend's archive
  // code. A tar member's name carries no trailing slash for a folder, so the script adds it; zip
  // names are printed as stored. The output is sorted, which lets tests compare it with a fixed
  // list. The path goes into the shell command unquoted and must hold no spaces or quotes.
  auto r = testing_support::run_shell(
      "/usr/bin/python3 -c 'import sys, tarfile, zipfile\n"
      "p = sys.argv[1]\n"
      "if zipfile.is_zipfile(p):\n"
      "  names = zipfile.ZipFile(p).namelist()\n"
      "else:\n"
      "  names = [m.name + (\"/\" if m.isdir() else \"\") for m in tarfile.open(p).getmembers()]\n"
      "print(\"\\n\".join(sorted(names)))' " +
      archive.string());
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
  // function that returns one.
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> out;
  for (auto& line : str::split(r.out, '\n'))
    if (!line.empty()) out.push_back(line);
  return out;
}

// One backend and three accounts serve the whole suite, and what one test stores is still there
// for the next. Tests on the shared accounts therefore compare before with after or look for their
// own files. Tests that count lists or replace a whole folder make an account of their own first.
class FilesApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::BackendOptions o;
    o.config_yaml = testing_support::test_config_yaml();
    // The three caps are spaced so that each can be hit alone. A 2,000 byte image passes the 1,000
    // of its category but not the upload cap, 250,000 bytes pass the upload cap, and 450,000 bytes
    // pass the import cap. Changing a number here means checking the sizes the tests send.
    o.env["ZOM_MAX_UPLOAD_BYTES"] = "200000";
    o.env["ZOM_MAX_IMPORT_BYTES"] = "400000";
    o.env["ZOM_MAX_SIZE_UPLOADS"] = "1000";
    backend = new Backend(o);
    // Each account gives a caller, which holds the token, and the user key that stands in
    // addresses and folder names. Later tests count on the first account being an administrator,
    // who may read the others' files.
    std::tie(admin, admin_key) = testing_support::new_account(*backend, "admin@example.com");
    std::tie(bea, bea_key) = testing_support::new_account(*backend, "bea@example.com");
    std::tie(cai, cai_key) = testing_support::new_account(*backend, "cai@example.com");
    // The image has to stay below the 1,000 bytes set for the "uploads" category above, or the
    // plain uploads in the tests would be refused.
    png = storage::testing::make_image(4, 4, ".png");
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }

  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(backend->port()) + path;
  }

  // curl with the caller's token (none when empty) and the arguments given, for `path`.
  static Answer curl(const std::string& token, std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> all;
    // Without a token the header is left out altogether, so the request is truly anonymous and
    // does not carry an empty bearer value.
    if (!token.empty()) all = {"-H", "Authorization: Bearer " + token};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(url(path));
    return from_curl(testing_support::curl(all));
  }

  // A file part from bytes, under `name`, with a declared type.
  static Answer upload(const std::string& token, const std::string& path, const std::string& part,
                       const std::string& name, const std::string& bytes, const std::string& type) {
    // The file has to exist while curl runs; the folder goes away when this method returns, after
    // the answer is in. `name` is a file name in that folder, so it can hold no slash.
    TempDir tmp;
    testing_support::write_file(tmp / name, bytes);
    // curl sends the last part of the path as the part's file name and the text after ";type=" as
    // its declared type. That lets a test pair a name with a type that does not fit it, such as
    // t.txt sent as image/png.
    return curl(token, {"-F", part + "=@" + (tmp / name).string() + ";type=" + type}, path);
  }

  static Answer get(const std::string& token, const std::string& path, std::vector<std::string> more = {}) {
    return curl(token, more, path);
  }

  // Downloads into `out`; the answer's body is left empty.
  static Answer download(const std::string& token, const std::string& path, const fs::path& out) {
    // When the request is refused, the error text is what lands in `out`. That is why tests print
    // that file when the status is not 200.
    auto a = curl(token, {}, path);
    testing_support::write_file(out, a.raw);
    a.raw.clear();
    return a;
  }

  // The path inside a file's address is relative to this folder, so `storage_dir() /
  // stored_of(address)` is the file on disk.
  static fs::path storage_dir() { return backend->dir() / "storage"; }
  static fs::path user_dir(const std::string& key) {
    return storage_dir() / "app_workspace" / "users" / ("user_" + key);
  }
  // The storage path of a file's address (between "/files/<key>/" and "?").
  static std::string stored_of(const std::string& address) {
    // The search starts at index 7, just behind "/files/", and so finds the slash that ends the
    // key. For "/files/k1/app_workspace/a.png?sig=x" that slash is at index 9, the rest is
    // "app_workspace/a.png?sig=x", and the cut at '?' leaves "app_workspace/a.png". An address
    // without '?' keeps its whole rest, as `substr` takes npos as "to the end".
    auto rest = address.substr(address.find('/', 7) + 1);
    return rest.substr(0, rest.find('?'));
  }

  static Backend* backend;
  static JsonCaller admin, bea, cai;
  // The keys fill the {user_id} place of the routes. `png` holds the bytes of the test image, not
  // a path to it.
  static std::string admin_key, bea_key, cai_key, png;
};

// Static members that are not inline need a definition outside the class. They stay empty until
// SetUpTestSuite fills them, so nothing may use them while other statics are being set up.
Backend* FilesApi::backend = nullptr;
JsonCaller FilesApi::admin, FilesApi::bea, FilesApi::cai;
std::string FilesApi::admin_key, FilesApi::bea_key, FilesApi::cai_key, FilesApi::png;

// The upload's category decides the kind of address that comes back: "uploads" gives one with a
// signature, "avatars" one without, and both must serve the bytes without a token. The last part
// checks that a body over the cap leaves the user's folder as it was.
TEST_F(FilesApi, UploadedImagesGetSignedOrPublicAddresses) {
  auto up = upload(bea.token, "/files/upload/image?category=uploads", "file", "a.png", png, "image/png");
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body["message"], "Image uploaded successfully");
  EXPECT_EQ(up.body["success"], true);
  std::string address = up.body["url"];
  auto sig = address.substr(address.find("?sig=") + 5);
  // The length is fixed, so a padding character at the end would show here as 44.
  EXPECT_EQ(sig.size(), 43u) << address;
  // Position 0 means that the address begins with this text. The key stands in it twice: once as
  // the route's user key and once in the name of the storage folder.
  EXPECT_EQ(address.find("/files/" + bea_key + "/app_workspace/users/user_" + bea_key + "/images/uploads/"), 0u);
  EXPECT_EQ(up.body["file_info"]["original_filename"], "a.png");
  // The signed address serves anyone who holds it.
  auto served = get("", address);
  EXPECT_EQ(served.status, 200);
  // Compared inside EXPECT_TRUE, so a failure does not print the image's binary bytes, as
  // EXPECT_EQ would.
  EXPECT_TRUE(served.raw == png);
  EXPECT_TRUE(served.has_header("Content-Type: image/png")) << served.headers;

  // The upper-case extension is deliberate: the check for an image name has to accept "me.PNG" as
  // well as "a.png".
  auto avatar = upload(bea.token, "/files/upload/image?category=avatars", "file", "me.PNG", png, "image/png");
  ASSERT_EQ(avatar.status, 200) << avatar.raw;
  std::string public_address = avatar.body["url"];
  EXPECT_EQ(public_address.find("sig="), std::string::npos) << public_address;
  auto anonymous = get("", public_address);
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_TRUE(anonymous.raw == png);

  // Over the route's cap: refused before anything is stored.
  auto before = snapshot(user_dir(bea_key));
  // 250,000 bytes against a cap of 200,000. Both upload routes must answer 413, unlike a file that
  // is only over its category's size, which gets a 500 in UploadRefusalsWriteNothing.
  auto big = upload(bea.token, "/files/upload/attachment", "file", "big.bin", std::string(250000, 'b'),
                    "application/octet-stream");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.error(), "Request body too large");
  auto big_image = upload(bea.token, "/files/upload/image", "file", "big.png", std::string(250000, 'b'), "image/png");
  EXPECT_EQ(big_image.status, 413);
  EXPECT_EQ(snapshot(user_dir(bea_key)), before);
}

// Walks one private file through the ways of asking for it: by token, by signature, by both and by
// neither. A second part places files whose paths look public and checks that the rule is not
// fooled by words further down the path or by dot segments.
TEST_F(FilesApi, PrivateFilesGoToTheirOwnerAdministratorsOrSignatureHolders) {
  auto up = upload(cai.token, "/files/upload/image", "file", "p.png", png, "image/png");
  ASSERT_EQ(up.status, 200) << up.raw;
  std::string address = up.body["url"];
  std::string plain = address.substr(0, address.find('?'));
  auto other = upload(cai.token, "/files/upload/attachment", "file", "o.txt", "other", "text/plain");
  ASSERT_EQ(other.status, 200) << other.raw;
  // Cut from "sig=" to the end, without the question mark, which the case below puts in front of
  // it again.
  std::string other_sig =
      other.body["url"].get<std::string>().substr(other.body["url"].get<std::string>().find("sig="));

  // The cases fix an order of precedence. A signature that is present decides alone: with one
  // character too many, even the owner's token gets 403. An empty one counts as absent, so the
  // token rule applies and an anonymous caller gets 401. The last case swaps the key in the
  // address and is still served, so the signature does not depend on that key.
  struct Case {
    const char* who;
    std::string token, target;
    int status;
    const char* error;
  } cases[] = {
      {"owner", cai.token, plain, 200, ""},
      {"administrator", admin.token, plain, 200, ""},
      {"another user", bea.token, plain, 403, "Access denied"},
      {"anonymous", "", plain, 401, "Unauthorized"},
      {"empty signature counts as none", "", plain + "?sig=", 401, "Unauthorized"},
      {"another file's signature", "", plain + "?" + other_sig, 403, "Invalid or tampered file signature"},
      {"padded signature", cai.token, address + "=", 403, "Invalid or tampered file signature"},
      {"another key in the address", "", "/files/someone/" + stored_of(address) + address.substr(address.find('?')),
       200, ""},
  };
  for (const auto& c : cases) {
    auto a = get(c.token, c.target);
    EXPECT_EQ(a.status, c.status) << c.who << ": " << a.raw;
    if (c.status != 200) {
      EXPECT_EQ(a.error(), c.error) << c.who;
      continue;
    }
    EXPECT_TRUE(a.raw == png) << c.who;
    // Whoever is served, the answer must keep a browser from guessing another type and from
    // showing the file as a page. An uploaded file could otherwise run as content of this site.
    EXPECT_TRUE(a.has_header("X-Content-Type-Options: nosniff")) << a.headers;
    EXPECT_NE(a.headers.find("Content-Disposition: attachment; filename=\""), std::string::npos) << a.headers;
  }

  // Public by the components of the canonical path only.
  fs::path odd = user_dir(cai_key) / "attachments" / "images" / "avatars";
  // Written straight to disk, because the test needs a folder "images/avatars" one level too deep,
  // below attachments. The words are those of the public folder, but the place is not.
  fs::create_directories(odd);
  testing_support::write_file(odd / "x.txt", "not public");
  std::string base = "/files/" + cai_key + "/app_workspace/users/user_" + cai_key;
  // The second path starts in the public folder and resolves to
  // `attachments/images/avatars/x.txt`, so it must get the same 401 as the first: the rule applies
  // to the resolved path. The last case is a public path with no file behind it, which answers 404
  // and not 401.
  struct PathCase {
    const char* what;
    std::string path;
    int status;
  } paths[] = {
      {"avatars folder below attachments", base + "/attachments/images/avatars/x.txt", 401},
      {"through avatars, then out with dot segments", base + "/images/avatars/../../attachments/images/avatars/x.txt",
       401},
      {"out of the storage base", "/files/" + cai_key + "/../../../etc/passwd", 400},
      {"missing public file", base + "/images/avatars/none.png", 404},
  };
  for (const auto& c : paths) {
    // curl resolves "/../" itself before it sends a request. Without this option the server would
    // not see the dot segments and two of the cases would test nothing.
    auto a = get("", c.path, {"--path-as-is"});
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
  }
  // The owner gets the same file, so the 401 above came from the access rule and not from a
  // missing file.
  EXPECT_EQ(get(cai.token, base + "/attachments/images/avatars/x.txt").raw, "not public");
}

// Each refusal here comes after the body was accepted as small enough, so this covers the checks
// on type, name, category and category size. The folder must be unchanged after the lot.
TEST_F(FilesApi, UploadRefusalsWriteNothing) {
  fs::create_directories(user_dir(bea_key));  // a folder appears with the first write; here it is empty
  auto before = snapshot(user_dir(bea_key));
  // A null `error` means that the status alone is compared. In the first case 2,000 bytes exceed
  // the category's 1,000, and the message says "0.0MB" because 1,000 bytes are about 0.001 MB,
  // shown with one decimal. "%5C" is a backslash, encoded so that it survives the query string.
  struct Case {
    const char* what;
    std::string path, name, bytes, type;
    int status;
    const char* error;
  } cases[] = {
      {"over the category's size", "/files/upload/image", "b.png", std::string(2000, 'p'), "image/png", 500,
       "Upload failed: File too large for category 'uploads'. Max size: 0.0MB"},
      {"text type", "/files/upload/image", "t.png", png, "text/plain", 400, "File must be an image"},
      {"image type, no image name", "/files/upload/image", "t.txt", png, "image/png", 400, "File must be an image"},
      {"category with a slash", "/files/upload/image?category=a/b", "c.png", png, "image/png", 400, nullptr},
      {"category two dots", "/files/upload/image?category=..", "c.png", png, "image/png", 400, nullptr},
      {"category with a backslash", "/files/upload/image?category=a%5Cb", "c.png", png, "image/png", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto a = upload(bea.token, c.path, "file", c.name, c.bytes, c.type);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    if (c.error) {
      EXPECT_EQ(a.error(), c.error) << c.what;
    }
  }
  EXPECT_EQ(snapshot(user_dir(bea_key)), before);
  // The part is called "other", so the form has no "file" field. That is a malformed request, 422,
  // and not a refused image, 400.
  auto no_file = upload(bea.token, "/files/upload/image", "other", "x.png", png, "image/png");
  EXPECT_EQ(no_file.status, 422) << no_file.raw;
  EXPECT_EQ(upload("", "/files/upload/image", "file", "x.png", png, "image/png").status, 401);
}

TEST_F(FilesApi, ListingDeletionAndStorageFigures) {
  auto pdf = upload(bea.token, "/files/upload/attachment", "file", "report.pdf", "%PDF-1.4 x", "application/pdf");
  ASSERT_EQ(pdf.status, 200) << pdf.raw;
  EXPECT_EQ(pdf.body["message"], "Attachment uploaded successfully");
  EXPECT_EQ(pdf.body["file_info"]["category"], "pdfs");
  EXPECT_NE(pdf.body["url"].get<std::string>().find("?sig="), std::string::npos);
  auto image = upload(bea.token, "/files/upload/image", "file", "l.png", png, "image/png");
  ASSERT_EQ(image.status, 200);

  auto pdfs = bea.get("/files/" + bea_key + "/list?category=pdfs");
  ASSERT_EQ(pdfs.status, 200) << pdfs.raw;
  // At least one and not exactly one: the account is shared, and other tests may have stored files
  // in it.
  EXPECT_GE(pdfs.body["count"].get<int>(), 1);
  for (const auto& f : pdfs.body["files"]) EXPECT_EQ(f["category"], "pdfs") << f.dump();
  bool png_is_other = false;
  // Kept in a named value so that it outlives the loop. A range-for over a part of a temporary
  // answer would walk memory that is already gone.
  json all = bea.get("/files/" + bea_key + "/list").body;
  for (const auto& f : all["files"])
    if (f["filename"] == image.body["file_info"]["filename"]) png_is_other = f["category"] == "other";
  // The listing puts a PNG from the image route under "other". The file is found by the stored
  // name that the upload answered, not by "l.png".
  EXPECT_TRUE(png_is_other);

  auto info = bea.get("/files/" + bea_key + "/storage/info");
  ASSERT_EQ(info.status, 200) << info.raw;
  for (const char* k : {"user_id", "total_size_bytes", "image_count", "attachment_count", "lists_count", "tasks_count"})
    EXPECT_TRUE(info.body["storage_info"].contains(k)) << k << " " << info.raw;

  // Another user's key: 403 on every route; the caller's own key with another user's file: 400.
  auto cai_file = upload(cai.token, "/files/upload/attachment", "file", "c.txt", "cai", "text/plain");
  std::string cai_path = stored_of(cai_file.body["url"]);
  EXPECT_EQ(bea.get("/files/" + cai_key + "/list").status, 403);
  EXPECT_EQ(bea.get("/files/" + cai_key + "/storage/info").status, 403);
  EXPECT_EQ(bea.del("/files/" + cai_key + "/" + cai_path).status, 403);
  // Here the key in the address is the caller's own, so the check on the key passes. What must
  // stop the request is the second check, that the path lies in that key's folder; without it a
  // caller could delete a stranger's file through their own address.
  auto own_key = bea.del("/files/" + bea_key + "/" + cai_path);
  EXPECT_EQ(own_key.status, 400);
  EXPECT_EQ(own_key.error(), "Invalid file path");
  EXPECT_TRUE(fs::exists(storage_dir() / cai_path));
  EXPECT_EQ(admin.get("/files/" + cai_key + "/list").status, 200);

  std::string mine = stored_of(pdf.body["url"]);
  auto gone = bea.del("/files/" + bea_key + "/" + mine);
  EXPECT_EQ(gone.status, 200) << gone.raw;
  EXPECT_EQ(gone.body["message"], "File deleted successfully");
  EXPECT_FALSE(fs::exists(storage_dir() / mine));
  // Deleting the same path again is an error and not a silent success.
  EXPECT_EQ(bea.del("/files/" + bea_key + "/" + mine).error(), "File not found");
}

// ---- workspace archives ----

json created(const JsonAnswer& a) {
  // EXPECT lets the function go on and return the body, so callers can take `["id"]` from it
  // directly. The checked 200 makes a failed set-up step show at its own place.
  EXPECT_EQ(a.status, 200) << a.raw;
  return a.body;
}

// One list goes out as .tgz and as .zip, and both come back into a project. The test follows the
// links between list, categories and tasks, which have to hold within the imported copy.
TEST_F(FilesApi, ListArchivesGoBackInUnderFreeNamesWithTheirCategories) {
  JsonCaller dan;
  std::string dan_key;
  std::tie(dan, dan_key) = testing_support::new_account(*backend, "dan@example.com");
  std::string project = created(dan.post("/workspace/projects", {{"name", "Home"}}))["id"];
  std::string list = created(dan.post("/workspace/lists", {{"name", "Groceries"}, {"icon", "Cart"}}))["id"];
  // The order matters: a category needs its list's id and a task needs its category's id. "Bread"
  // is a category without tasks and "Salt" a task without a category, so neither may be lost for
  // want of the other.
  std::string fruit = created(dan.post("/workspace/categories", {{"list_id", list}, {"name", "Fruit"}}))["id"];
  created(dan.post("/workspace/categories", {{"list_id", list}, {"name", "Bread"}}));
  created(dan.post("/workspace/tasks", {{"list_id", list}, {"title", "Apples"}, {"category_id", fruit}}));
  created(dan.post("/workspace/tasks", {{"list_id", list}, {"title", "Salt"}, {"due_date", "2024-05-01"}}));

  TempDir tmp;
  auto tgz = download(dan.token, "/files/export/" + dan_key + "/list/" + list + "/download.tgz", tmp / "list.tgz");
  ASSERT_EQ(tgz.status, 200) << testing_support::read_file(tmp / "list.tgz");
  EXPECT_NE(tgz.headers.find("filename=\"zom_Groceries_"), std::string::npos) << tgz.headers;
  EXPECT_TRUE(tgz.has_header("Content-Type: application/gzip")) << tgz.headers;
  std::string top = "list_" + list + "/";
  // The tar archive keeps the empty images/ folder as a member of its own, while the zip below
  // lists files and no folders. The expected names are in sorted order, as `members` returns them.
  EXPECT_EQ(members(tmp / "list.tgz"),
            (std::vector<std::string>{top, top + "categories.json", top + "export_type.json", top + "images/",
                                      top + "list.json", top + "tasks.json"}));
  auto zip = download(dan.token, "/files/export/" + dan_key + "/list/" + list + "/download.zip", tmp / "list.zip");
  ASSERT_EQ(zip.status, 200);
  EXPECT_EQ(members(tmp / "list.zip"), (std::vector<std::string>{top + "categories.json", top + "export_type.json",
                                                                 top + "list.json", top + "tasks.json"}));
  // The work folder itself stays; what the export built in it must be gone once the download has
  // ended.
  EXPECT_TRUE(fs::is_empty(storage_dir() / "app_workspace" / ".files-work")) << "the export's folder outlived it";

  for (const char* archive : {"list.tgz", "list.zip"}) {
    auto in = curl(dan.token, {"-F", "backup_file=@" + (tmp / archive).string()},
                   "/files/import/" + dan_key + "/list?project_id=" + project);
    ASSERT_EQ(in.status, 200) << in.raw;
    EXPECT_EQ(in.body["message"], "List import completed");
  }
  std::map<std::string, std::string> imported;  // name -> id
  json dan_lists = dan.get("/workspace/lists").body;
  // The original "Groceries" belongs to no project and is filtered out here. It does not count as
  // a clash either: in the project the first import keeps the plain name and the second becomes
  // "Groceries2".
  for (const auto& l : dan_lists)
    if (l["project_id"] == project) imported[l["name"]] = l["id"];
  ASSERT_EQ(imported.size(), 2u) << dan.get("/workspace/lists").raw;
  ASSERT_TRUE(imported.count("Groceries") && imported.count("Groceries2"));

  auto categories = dan.get("/workspace/categories?list_id=" + imported["Groceries2"]).body;
  std::map<std::string, std::string> category_names;
  // Maps the categories of the imported list by id. A task that still pointed at a category of
  // another list would find no name here, get an empty string from the map and fail the "Fruit"
  // check.
  for (const auto& c : categories) category_names[c["id"]] = c["name"];
  EXPECT_EQ(category_names.size(), 2u);
  auto tasks = dan.get("/workspace/tasks?list_id=" + imported["Groceries2"]).body;
  ASSERT_EQ(tasks.size(), 2u) << tasks.dump();
  for (const auto& t : tasks) {
    if (t["title"] == "Apples") {
      EXPECT_EQ(category_names[t["category_id"]], "Fruit") << t.dump();
    } else {
      EXPECT_TRUE(t["category_id"].is_null()) << t.dump();
      EXPECT_EQ(t["due_date"], "2024-05-01");
    }
  }
}

// A project archive: the project, the lists tagged with its id, their tasks and its own, the
// settings named after it, and copies of the stored files the tasks' attachments name.
TEST_F(FilesApi, ProjectArchivesHoldTheProjectItsTaggedListsAndTheirTasks) {
  // The project archive is assembled from several places, so for each there is something that must
  // go in and something that must stay out: lists, tasks, settings and attached files.
  JsonCaller jon;
  std::string jon_key;
  std::tie(jon, jon_key) = testing_support::new_account(*backend, "jon@example.com");
  std::string project = created(jon.post("/workspace/projects", {{"name", "Büro: Umzug!"}}))["id"];
  // The tag is the "projectId" inside the JSON text of the description. The list "Other" has none
  // and must stay out together with its task.
  std::string tagged = created(
      jon.post("/workspace/lists", {{"name", "Boxes"}, {"description", json{{"projectId", project}}.dump()}}))["id"];
  std::string other = created(jon.post("/workspace/lists", {{"name", "Other"}}))["id"];
  fs::path stored = user_dir(jon_key) / "images" / "uploads" / "plan.png";
  testing_support::write_file(stored, "plan");
  // An upload answers its signed address (/files/<key>/<path>?sig=...): the archive copies that file
  // too, but never a file of another user named by that user's own signed address.
  TempDir up;
  testing_support::write_file(up / "minutes.pdf", "%PDF-1.4 minutes");
  Answer uploaded = curl(jon.token, {"-F", "file=@" + (up / "minutes.pdf").string() + ";type=application/pdf"},
                         "/files/upload/attachment");
  ASSERT_EQ(uploaded.status, 200) << uploaded.raw;
  std::string address = uploaded.body["url"];
  ASSERT_EQ(address.rfind("/files/" + jon_key + "/", 0), 0u) << address;
  JsonCaller kit;
  std::string kit_key;
  std::tie(kit, kit_key) = testing_support::new_account(*backend, "kit@example.com");
  testing_support::write_file(up / "secret.pdf", "%PDF-1.4 kit's own");
  Answer theirs = curl(kit.token, {"-F", "file=@" + (up / "secret.pdf").string() + ";type=application/pdf"},
                       "/files/upload/attachment");
  ASSERT_EQ(theirs.status, 200) << theirs.raw;
  std::string their_address = theirs.body["url"];
  // Puts Jon's key in front of Kit's stored path and keeps Kit's signature. Since a signature does
  // not depend on the key in the address, this one would still be served, so the export has to
  // judge by the folder the file lies in.
  std::string borrowed = "/files/" + jon_key + "/" + their_address.substr(("/files/" + kit_key + "/").size());
  // Seven entries that must give two copies. The plan is named twice and copied once, and the
  // uploaded PDF is copied. The path up, the outside address, Kit's address and the borrowed one
  // add nothing, and none of them makes the export fail.
  json attachments = {"/files/images/uploads/plan.png",
                      "/files/images/uploads/plan.png",
                      "/files/../../../etc/passwd",
                      "https://example.com/x.png",
                      address,
                      their_address,
                      borrowed};
  // The project's id stands in `list_id`: this is how a task belongs to the project itself and not
  // to one of its lists.
  created(jon.post("/workspace/tasks", {{"list_id", project}, {"title", "Own"}, {"attachments", attachments}}));
  created(jon.post("/workspace/tasks", {{"list_id", tagged}, {"title", "Tagged"}}));
  created(jon.post("/workspace/tasks", {{"list_id", other}, {"title", "Elsewhere"}}));
  // The first two settings end in this project's id and belong in the archive. The third has the
  // same prefix but another ending, so matching by prefix alone would fail the check on
  // settings.json.
  for (const std::string& k :
       {"project_message_" + project, "background_image_" + project, std::string("project_message_other")})
    ASSERT_EQ(jon.post("/workspace/settings?setting_key=" + k, {{"setting_value", "v"}}).status, 200);

  TempDir tmp;
  auto a = download(jon.token, "/files/export/" + jon_key + "/project/" + project + "/download.tgz", tmp / "p.tgz");
  ASSERT_EQ(a.status, 200);
  // The header carries the name percent-encoded as UTF-8: "ü" becomes %C3%BC, the colon and space
  // together become one hyphen, and the exclamation mark goes.
  EXPECT_NE(a.headers.find("filename*=UTF-8''zom_B%C3%BCro-Umzug_"), std::string::npos) << a.headers;
  std::string top = "project_" + project + "/";
  std::vector<std::string> names = members(tmp / "p.tgz");
  std::vector<std::string> copies;
  // Seven is the length of "images/", so what remains is the flat name of the copy. In it the
  // slashes have become underscores: images/uploads/plan.png is stored as images_uploads_plan.png.
  for (const auto& n : names)
    if (str::starts_with(n, top + "images/") && n != top + "images/") copies.push_back(n.substr(top.size() + 7));
  ASSERT_EQ(copies.size(), 2u) << testing_support::run_shell("tar -tzf " + (tmp / "p.tgz").string()).out;
  EXPECT_TRUE(str::starts_with(copies[0], "attachments_")) << "the uploaded attachment, below attachments/";
  EXPECT_EQ(copies[1], "images_uploads_plan.png");
  EXPECT_EQ(testing_support::run_shell("tar -xzOf " + (tmp / "p.tgz").string() + " " + top + "images/" + copies[0]).out,
            "%PDF-1.4 minutes");
  // Searches the text of each member and not the names alone, so Kit's file would be found under
  // whatever name it had been copied.
  for (const auto& n : names) {
    std::string text =
        testing_support::run_shell("tar -xzOf " + (tmp / "p.tgz").string() + " '" + n + "' 2>/dev/null").out;
    EXPECT_EQ(text.find("kit's own"), std::string::npos) << n;
  }
  EXPECT_EQ(names.size(), 8u);  // the folder, images/, the two copies, four members
  // Reads one member through tar and parses it. A missing member gives empty output, on which the
  // parser throws, and that fails the test.
  auto member = [&](const std::string& name) {
    return json::parse(testing_support::run_shell("tar -xzOf " + (tmp / "p.tgz").string() + " " + top + name).out);
  };
  EXPECT_EQ(member("project.json")["name"], "Büro: Umzug!");
  EXPECT_EQ(member("project.json")["is_archived"], false);
  std::set<std::string> titles;
  for (const auto& t : member("tasks.json")) titles.insert(t["title"]);
  EXPECT_EQ(titles, (std::set<std::string>{"Own", "Tagged"}));
  // `json` is the ordered kind here, which compares members in order, so the settings must come
  // out in the sequence in which they were stored.
  EXPECT_EQ(member("settings.json"), (json{{"project_message_" + project, "v"}, {"background_image_" + project, "v"}}));
  auto raw = testing_support::run_shell("tar -xzOf " + (tmp / "p.tgz").string() + " " + top + "project.json").out;
  // Checked in the raw text, because parsing turns the escape back into the letter and the
  // difference would not show.
  EXPECT_NE(raw.find("B\\u00fcro"), std::string::npos) << "members are written in ASCII: " << raw;
}

// Files in a list archive's images/ come back below the user's images/ or attachments/ only, each
// under its flat name turned back into a path, never over a file that is there.
TEST_F(FilesApi, ListImportRestoresAttachmentCopiesOnlyWhereTheyBelong) {
  JsonCaller kim;
  std::string kim_key;
  std::tie(kim, kim_key) = testing_support::new_account(*backend, "kim@example.com");
  // This file sits exactly where images_uploads_old.png would be restored, so the import has to
  // leave it alone. Its content tells the two apart.
  testing_support::write_file(user_dir(kim_key) / "images" / "uploads" / "old.png", "mine");
  testing_support::write_file(user_dir(kim_key) / "settings.json",
                              R"({"background_dim": 10, "user_message": "Mine", "mine": true})");
  std::string settings_before = testing_support::read_file(user_dir(kim_key) / "settings.json");
  TempDir tmp;
  // The first two copies show the way back: attachments_pdfs_doc.pdf becomes
  // attachments/pdfs/doc.pdf. The others each break one condition: the target exists, the name
  // gives no folder, the folder is neither images nor attachments, or nothing follows the folder's
  // name. There is no tasks.json or categories.json, and the import must manage without them.
  arc::make_archive(
      tmp / "l.tgz",
      {arc::file("list_9/export_type.json", R"({"type": "list"})"),
       arc::file("list_9/list.json", R"({"name": "With files"})"),
       arc::file("list_9/images/images_uploads_new.png", "new"),
       arc::file("list_9/images/attachments_pdfs_doc.pdf", "pdf"),
       arc::file("list_9/images/images_uploads_old.png", "theirs"),
       arc::file("list_9/images/database.db", "not a database"), arc::file("list_9/images/settings.json", "{}"),
       arc::file("list_9/images/notes.txt", "top level"), arc::file("list_9/images/docs_a.txt", "other folder"),
       arc::file("list_9/images/images", "bare folder name")});
  auto in = curl(kim.token, {"-F", "backup_file=@" + (tmp / "l.tgz").string()}, "/files/import/" + kim_key + "/list");
  // Copies that do not belong are skipped; they do not make the import fail.
  ASSERT_EQ(in.status, 200) << in.raw;
  EXPECT_EQ(testing_support::read_file(user_dir(kim_key) / "images/uploads/new.png"), "new");
  EXPECT_EQ(testing_support::read_file(user_dir(kim_key) / "attachments/pdfs/doc.pdf"), "pdf");
  EXPECT_EQ(testing_support::read_file(user_dir(kim_key) / "images/uploads/old.png"), "mine");
  EXPECT_EQ(testing_support::read_file(user_dir(kim_key) / "settings.json"), settings_before);
  EXPECT_FALSE(fs::exists(user_dir(kim_key) / "notes.txt"));
  EXPECT_FALSE(fs::exists(user_dir(kim_key) / "docs"));
  // Compared by content and not by absence, since the user's own database has this name and may
  // well be there.
  EXPECT_NE(testing_support::read_file(user_dir(kim_key) / "database.db"), "not a database");
  EXPECT_FALSE(fs::exists(user_dir(kim_key) / "images" / "images")) << "a flat name that is no path below a folder";
  json kim_lists = kim.get("/workspace/lists").body;
  ASSERT_EQ(kim_lists.size(), 1u) << kim_lists.dump();
  EXPECT_EQ(kim_lists[0]["name"], "With files");
  // The request named no project_id, so the list belongs to no project.
  EXPECT_TRUE(kim_lists[0]["project_id"].is_null());
}

// Eve's project archive is checked first and then serves as the first archive to be refused. After
// that come archives made by hand, each with one thing wrong, and a check over the whole storage
// folder that none of them left a trace.
TEST_F(FilesApi, ArchivesThatAreNoListExportsAreRefusedAndWriteNothing) {
  JsonCaller eve;
  std::string eve_key;
  std::tie(eve, eve_key) = testing_support::new_account(*backend, "eve@example.com");
  std::string project = created(eve.post("/workspace/projects", {{"name", "Trip"}}))["id"];
  created(eve.post("/workspace/lists", {{"name", "Packing"}, {"description", json{{"projectId", project}}.dump()}}));
  created(eve.post("/workspace/lists", {{"name", "Elsewhere"}}));
  TempDir tmp;
  auto p = download(eve.token, "/files/export/" + eve_key + "/project/" + project + "/download.tgz", tmp / "p.tgz");
  ASSERT_EQ(p.status, 200);
  auto lists =
      testing_support::run_shell("tar -xzOf " + (tmp / "p.tgz").string() + " project_" + project + "/lists.json");
  EXPECT_NE(lists.out.find("Packing"), std::string::npos) << lists.out;
  EXPECT_EQ(lists.out.find("Elsewhere"), std::string::npos) << "an untagged list went into the project archive";
  EXPECT_EQ(eve.get("/files/export/" + eve_key + "/project/nope/download.zip").error(), "Project nope not found");

  // The folder name fits a list export and the marker does not, so this gets past the folder check
  // that already stops p.tgz and must be caught by the marker's type.
  arc::make_archive(tmp / "marker.tgz", {arc::file("list_1/export_type.json", R"({"type": "project"})"),
                                         arc::file("list_1/list.json", "{}")});
  arc::make_archive(tmp / "nomarker.zip", {arc::file("list_1/list.json", "{}")});
  // The harmless member comes first, so it may already have been unpacked when "../x" is met. The
  // storage comparison then covers the cleaning up as well.
  arc::make_archive(tmp / "dotdot.tgz", {arc::file("list_1/list.json", "{}"), arc::file("../x", "escaped")});
  arc::make_archive(tmp / "absolute.zip", {arc::file("/tmp/files-test-absolute", "escaped")});
  arc::make_archive(tmp / "link.tgz", {arc::link("symlink", "list_1/images", "/etc")});
  // Members nested 300,000 deep: refused by name, and the backend lives on (checked below).
  const std::string deep = std::string(300000, '[');
  // The brackets are never closed, yet the expected message speaks of depth. So the limit of 64
  // has to act while the text is being read, before its end could show a syntax error.
  arc::make_archive(tmp / "deep_list.tgz", {arc::file("list_1/export_type.json", R"({"type": "list"})"),
                                            arc::file("list_1/list.json", "{\"name\":" + deep + "}")});
  // Here list.json is good and tasks.json is not. The list must not be stored before the tasks
  // have been read, or the comparison of the workspace lists would show an extra one.
  arc::make_archive(tmp / "deep_tasks.zip",
                    {arc::file("list_1/export_type.json", R"({"type": "list"})"),
                     arc::file("list_1/list.json", R"({"name": "L"})"), arc::file("list_1/tasks.json", deep)});
  // 300 bytes against 255 for one part of a path. The message cuts the name at 200 characters:
  // "list_1/" is 7 and 193 letters follow.
  arc::make_archive(tmp / "long.tgz", {arc::file("list_1/export_type.json", R"({"type": "list"})"),
                                       arc::file("list_1/" + std::string(300, 'a'), "x")});
  // 30 MB of zeros in a few kilobytes: refused once it passes 200 times the archive's size.
  testing_support::write_file(tmp / "zeros", std::string(30 << 20, '\0'));
  // The expected message works out its numbers from the finished file, as its size depends on the
  // compressor. An archive of 31,000 bytes, for example, would be allowed 6,200,000, far below the
  // 31,457,280 zeros inside.
  arc::make_archive(tmp / "zeros.tgz", {arc::file("list_1/export_type.json", R"({"type": "list"})"),
                                        arc::file_from("list_1/images/zeros.png", tmp / "zeros")});
  testing_support::write_file(tmp / "a.rar", "Rar!");
  testing_support::write_file(tmp / "big.tgz", std::string(450000, 'b'));  // over ZOM_MAX_IMPORT_BYTES
  struct Case {
    const char* file;
    int status;
    std::string error;
  } cases[] = {
      {"p.tgz", 400, "Invalid list export file: no list directory found"},
      {"a.rar", 400, "Backup must be a .tgz, .tar.gz or .zip file"},
      {"big.tgz", 413, "Request body too large"},
      {"marker.tgz", 400, "Invalid export file: this is a project export, not a list export."},
      {"nomarker.zip", 400, "Invalid export file: missing export type marker. This file is not a list export."},
      {"dotdot.tgz", 400, "Archive member \"../x\" refused: its name holds a '..' component"},
      {"absolute.zip", 400, "Archive member \"/tmp/files-test-absolute\" refused: its name is an absolute path"},
      {"link.tgz", 400, "Archive member \"list_1/images\" refused: it is a symbolic link"},
      {"deep_list.tgz", 400, "Invalid list export file: list.json: JSON nested deeper than 64 levels"},
      {"deep_tasks.zip", 400, "Invalid list export file: tasks.json: JSON nested deeper than 64 levels"},
      {"long.tgz", 400,
       "Archive member \"list_1/" + std::string(193, 'a') +
           "...\" refused: a part of its name is longer than 255 bytes"},
      {"zeros.tgz", 413,
       "Archive refused: its files hold more than " + std::to_string(fs::file_size(tmp / "zeros.tgz") * 200) +
           " bytes (200 times the archive's " + std::to_string(fs::file_size(tmp / "zeros.tgz")) + " bytes)"},
  };
  // Covers the whole storage folder with its work area, so files left over from unpacking would
  // show, and not just changes in Eve's folder. The export above has already made the work area,
  // so its first appearance cannot upset the comparison.
  auto before = snapshot(storage_dir());
  auto lists_before = eve.get("/workspace/lists").raw;
  for (const auto& c : cases) {
    auto a = curl(eve.token, {"-F", "backup_file=@" + (tmp / c.file).string()}, "/files/import/" + eve_key + "/list");
    EXPECT_EQ(a.status, c.status) << c.file << ": " << a.raw;
    EXPECT_EQ(a.error(), c.error) << c.file;
  }
  EXPECT_EQ(snapshot(storage_dir()), before);
  EXPECT_EQ(eve.get("/workspace/lists").raw, lists_before);
  // The absolute member's target lies outside the storage folder, where the snapshot does not
  // look.
  EXPECT_FALSE(fs::exists("/tmp/files-test-absolute"));
  EXPECT_EQ(eve.get("/health").status, 200);
  EXPECT_EQ(
      curl(bea.token, {"-F", "backup_file=@" + (tmp / "p.tgz").string()}, "/files/import/" + eve_key + "/list").status,
      403);
}

// ---- whole folders ----

TEST_F(FilesApi, UserArchivesKeepOrDropFoldersAndLandInTheAddressedFolder) {
  // Takes one user's folder out in both formats and puts it into another user's address. The
  // second half sends archives that must be refused after the import has already worked once, so
  // there is real content to lose.
  JsonCaller fay, gus;
  std::string fay_key, gus_key;
  std::tie(fay, fay_key) = testing_support::new_account(*backend, "fay@example.com");
  std::tie(gus, gus_key) = testing_support::new_account(*backend, "gus@example.com");
  created(gus.post("/workspace/lists", {{"name", "Gus list"}}));
  // The text is nine bytes long; that size identifies the file again after the import.
  ASSERT_EQ(upload(gus.token, "/files/upload/attachment", "file", "g.md", "gus notes", "text/markdown").status, 200);

  TempDir tmp;
  auto tgz = download(gus.token, "/files/export/" + gus_key + ".tgz", tmp / "gus.tgz");
  ASSERT_EQ(tgz.status, 200) << testing_support::read_file(tmp / "gus.tgz");
  EXPECT_NE(tgz.headers.find("filename=\"zom_" + gus_key + "_"), std::string::npos) << tgz.headers;
  auto tgz_members = members(tmp / "gus.tgz");
  std::string top = "user_" + gus_key + "/";
  auto has = [](const std::vector<std::string>& v, const std::string& m) {
    return std::find(v.begin(), v.end(), m) != v.end();
  };
  EXPECT_TRUE(has(tgz_members, top + "attachments/code/")) << "empty folders are kept";
  EXPECT_TRUE(has(tgz_members, top + "database.db"));
  // SQLite keeps recent writes in the -wal file until they are merged into the database. As that
  // file is left out, the archived database.db has to hold them already, which the search for "Gus
  // list" after the import confirms.
  EXPECT_FALSE(has(tgz_members, top + "database.db-wal"));
  ASSERT_EQ(download(gus.token, "/files/export/" + gus_key + ".zip", tmp / "gus.zip").status, 200);
  auto zip_members = members(tmp / "gus.zip");
  EXPECT_TRUE(has(zip_members, top + "database.db"));
  for (const auto& m : zip_members) EXPECT_NE(m.back(), '/') << m;
  EXPECT_EQ(bea.get("/files/export/" + gus_key + ".tgz").status, 403);

  // Gus's archive imported into Fay's address: Fay's folder holds it, under her key.
  auto in = curl(fay.token, {"-F", "backup_file=@" + (tmp / "gus.zip").string()}, "/files/import/" + fay_key);
  ASSERT_EQ(in.status, 200) << in.raw;
  EXPECT_EQ(in.body["message"], "Import completed");
  bool notes_there = false;
  json fay_files = fay.get("/files/" + fay_key + "/list").body;
  // Found by extension and size, because the file is stored under a name of the backend's
  // choosing.
  for (const auto& f : fay_files["files"])
    notes_there = notes_there || (str::ends_with(f["filename"].get<std::string>(), ".md") && f["size"] == 9);
  EXPECT_TRUE(notes_there);
  bool list_there = false;
  json fay_lists = fay.get("/workspace/lists").body;
  // Fay has made no list herself, so this one can come from nowhere but the imported database.
  for (const auto& l : fay_lists) list_there = list_there || l["name"] == "Gus list";
  EXPECT_TRUE(list_there) << "the imported database is the one Fay's workspace now opens";

  // Refused imports leave Fay's folder byte for byte.
  testing_support::write_file(tmp / "notdb", std::string(5000, 'n'));
  // 5,000 letters under the database's name: the import has to look into the file before it
  // replaces the folder. The two archives below begin with an acceptable member and fail on the
  // second.
  arc::make_archive(tmp / "badb.tgz", {arc::file_from("user_x/database.db", tmp / "notdb")});
  arc::make_archive(tmp / "hostile.zip", {arc::file("user_x/ok.txt"), arc::file("user_x/../../x")});
  arc::make_archive(tmp / "fifo.tgz", {arc::file("user_x/ok.txt"), arc::special("user_x/p", "fifo")});
  auto before = snapshot(user_dir(fay_key));
  struct Case {
    const char* file;
    int status;
  } cases[] = {{"badb.tgz", 400}, {"hostile.zip", 400}, {"fifo.tgz", 400}};
  for (const auto& c : cases) {
    auto a = curl(fay.token, {"-F", "backup_file=@" + (tmp / c.file).string()}, "/files/import/" + fay_key);
    EXPECT_EQ(a.status, c.status) << c.file << ": " << a.raw;
  }
  auto rar = upload(fay.token, "/files/import/" + fay_key, "backup_file", "x.rar", "Rar!", "application/x-rar");
  EXPECT_EQ(rar.error(), "Backup must be a .tgz, .tar.gz or .zip file");
  EXPECT_EQ(snapshot(user_dir(fay_key)), before);
  // Asked after the comparison, so nothing but the refused imports lay between the two snapshots.
  // It shows that the workspace still opens.
  EXPECT_EQ(fay.get("/workspace/lists").status, 200);
}

TEST_F(FilesApi, ImportedProjectNoteAttachmentsKeepOnlyReferences) {
  JsonCaller hal;
  std::string hal_key;
  std::tie(hal, hal_key) = testing_support::new_account(*backend, "hal@example.com");
  // The first attachment carries its content inline as "data", the second a reference as "url".
  // After a round trip through export and import, the content must be gone and the reference kept.
  json notes = {{"projectNotes",
                 {{"text", "n"},
                  {"attachments",
                   {{{"id", 1}, {"name", "a.png"}, {"data", std::string(200, 'A')}},
                    {{"id", 2}, {"name", "b.pdf"}, {"url", "/files/x/b.pdf"}}}}}}};
  created(hal.post("/workspace/lists", {{"name", "Notes"}, {"description", notes.dump()}}));
  TempDir tmp;
  ASSERT_EQ(download(hal.token, "/files/export/" + hal_key + ".tgz", tmp / "hal.tgz").status, 200);
  ASSERT_EQ(curl(hal.token, {"-F", "backup_file=@" + (tmp / "hal.tgz").string()}, "/files/import/" + hal_key).status,
            200);
  json stored;
  json hal_lists = hal.get("/workspace/lists").body;
  // The description is a string that holds JSON, so it is parsed a second time. Should the list be
  // missing, `stored` stays null and the comparison below fails.
  for (const auto& l : hal_lists)
    if (l["name"] == "Notes") stored = json::parse(l["description"].get<std::string>());
  // Members that were not given come back as null, and the order of members counts in this
  // comparison.
  EXPECT_EQ(stored["projectNotes"]["attachments"],
            json::parse(R"([{"id": 1, "name": "a.png", "type": null, "size": null},
                            {"id": 2, "name": "b.pdf", "type": null, "size": null, "url": "/files/x/b.pdf"}])"));
  EXPECT_EQ(stored["projectNotes"]["text"], "n");
}

// The order carries the test: back up, delete the file, let the refused restores fail, then
// restore. Because the file is gone by then, its return can come only from the backup.
TEST_F(FilesApi, BackupsAndRestores) {
  JsonCaller ida;
  std::string ida_key;
  std::tie(ida, ida_key) = testing_support::new_account(*backend, "ida@example.com");
  auto kept = upload(ida.token, "/files/upload/attachment", "file", "kept.txt", "kept", "text/plain");
  ASSERT_EQ(kept.status, 200);
  auto made = ida.post("/files/" + ida_key + "/backup", json::object());
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(made.body["message"], "Backup created successfully");
  // The answer is the folder's bare name, without a place. The restore takes the same name back
  // and refuses anything with a slash in it.
  std::string name = made.body["backup_path"];
  EXPECT_EQ(name.rfind("backup_user_" + ida_key + "_", 0), 0u) << name;
  // In the data folder's backup place, never in the process's working folder.
  EXPECT_TRUE(fs::is_directory(backend->dir() / "data" / "backups" / "users" / name / ("user_" + ida_key)));
  EXPECT_FALSE(fs::exists(backend->dir() / "cwd" / name));

  // A second backup within the same second finds its folder taken.
  bool refused = false;
  // One repeat might fall into the next second, get a new name and succeed. Up to twenty tries
  // make it very likely that two land in the same second; the first refusal ends the loop.
  for (int i = 0; i < 20 && !refused; ++i) {
    auto again = ida.post("/files/" + ida_key + "/backup", json::object());
    if (again.status == 500) {
      EXPECT_EQ(again.error(), "Backup creation failed");
      refused = true;
    } else {
      ASSERT_EQ(again.status, 200) << again.raw;
    }
  }
  EXPECT_TRUE(refused);

  std::string kept_path = stored_of(kept.body["url"]);
  ASSERT_EQ(ida.del("/files/" + ida_key + "/" + kept_path).status, 200);
  auto before = snapshot(user_dir(ida_key));
  // A real backup of another user, so that its refusal is due to whose it is and not to a missing
  // folder.
  auto other_users = bea.post("/files/" + bea_key + "/backup", json::object());
  ASSERT_EQ(other_users.status, 200);
  // A name that is not plainly one of the caller's own backups answers 404, even where it leads to
  // an existing folder. A name of the right form with nothing behind it gets as far as the restore
  // and answers 500.
  struct Case {
    const char* what;
    std::string backup_path;
    int status;
    const char* error;
  } cases[] = {
      {"another user's backup", other_users.body["backup_path"], 404, "Backup not found or restoration failed"},
      {"a path", name + "/user_" + ida_key, 404, "Backup not found or restoration failed"},
      {"a path up", "../" + name, 404, "Backup not found or restoration failed"},
      {"no such backup", "backup_user_" + ida_key + "_19990101_000000", 500, "Backup restoration failed"},
  };
  for (const auto& c : cases) {
    auto a = ida.post("/files/" + ida_key + "/restore?backup_path=" + c.backup_path, json::object());
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    EXPECT_EQ(a.error(), c.error) << c.what;
  }
  EXPECT_EQ(snapshot(user_dir(ida_key)), before);
  EXPECT_EQ(bea.post("/files/" + ida_key + "/restore?backup_path=" + name, json::object()).status, 403);

  auto back = ida.post("/files/" + ida_key + "/restore?backup_path=" + name, json::object());
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(back.body["message"], "Data restored successfully");
  EXPECT_EQ(testing_support::read_file(storage_dir() / kept_path), "kept");
  EXPECT_EQ(ida.get("/workspace/lists").status, 200);
}

// A user archive whose database holds a trigger with an endless query: the import keeps the rows
// and drops the trigger, so the next list is stored at once instead of pinning a worker for good.
TEST_F(FilesApi, ImportedDatabasesKeepNoTriggers) {
  JsonCaller ned;
  std::string ned_key;
  std::tie(ned, ned_key) = testing_support::new_account(*backend, "ned@example.com");
  created(ned.post("/workspace/lists", {{"name", "Before"}}));
  TempDir tmp;
  ASSERT_EQ(download(ned.token, "/files/export/" + ned_key + ".tgz", tmp / "u.tgz").status, 200);
  ASSERT_EQ(testing_support::run_shell("mkdir " + (tmp / "x").string() + " && tar -xzf " + (tmp / "u.tgz").string() +
                                       " -C " + (tmp / "x").string())
                .status,
            0);
  fs::path db = tmp / "x" / ("user_" + ned_key) / "database.db";
  // The table's full name is looked up and not assumed. The trigger below needs exactly one match.
  auto lists =
      testing_support::query_sqlite(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE '%lists'");
  ASSERT_EQ(lists.size(), 1u);
  // The inner query counts upwards with no end, so the first insert into the lists table would not
  // return. The view is harmless, but it is part of what the import must drop.
  testing_support::run_sqlite(db, "CREATE TRIGGER spin AFTER INSERT ON \"" + lists[0]["name"] +
                                      "\" BEGIN SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                      "SELECT x + 1 FROM c) SELECT x FROM c); END;"
                                      "CREATE VIEW peek AS SELECT 1;");
  // Packing "." gives member names that begin with "./", so the import also has to find the user's
  // folder behind that prefix.
  ASSERT_EQ(
      testing_support::run_shell("tar -czf " + (tmp / "t.tgz").string() + " -C " + (tmp / "x").string() + " .").status,
      0);
  auto in = curl(ned.token, {"-F", "backup_file=@" + (tmp / "t.tgz").string()}, "/files/import/" + ned_key);
  ASSERT_EQ(in.status, 200) << in.raw;
  EXPECT_TRUE(testing_support::query_sqlite(user_dir(ned_key) / "database.db",
                                            "SELECT name FROM sqlite_master WHERE type IN ('trigger', 'view')")
                  .empty());
  created(ned.post("/workspace/lists", {{"name", "After"}}));
  // "Before" shows that the imported rows were kept and "After" that a new insert comes to an end.
  EXPECT_EQ(ned.get("/workspace/lists").body.size(), 2u);
}

// A user's folder holds at most storage.max_user_bytes: an import past it is refused whole.
TEST(FilesImportCap, ImportsStopAtTheUsersStorageCap) {
  // Starts a backend of its own, because the cap is part of the configuration it starts with and
  // the shared one runs without it.
  testing_support::BackendOptions o;
  testing_support::TestConfig config;
  config.more = "storage:\n  max_user_bytes: 1000000\n";
  o.config_yaml = config.yaml();
  Backend b(o);
  auto [joe, joe_key] = testing_support::new_account(b, "joe@example.com");
  TempDir tmp;
  std::string noise;
  // Bytes from a fixed sequence, the same on each run, since unsigned arithmetic wraps around.
  // They hardly compress, so the archive stays near 1.2 MB and the rule of 200 times its size
  // allows far more than it holds. That leaves the cap of 1,000,000 as the limit it meets.
  for (unsigned x = 12345; noise.size() < 1200000;) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  testing_support::write_file(tmp / "noise", noise);
  // The one-byte file comes first and fits, and the second passes the cap. An import that wrote
  // straight into the folder would leave noise.bin behind.
  arc::make_archive(tmp / "big.tgz", {arc::file("user_" + joe_key + "/attachments/docs/noise.bin", "x"),
                                      arc::file_from("user_" + joe_key + "/images/uploads/noise.png", tmp / "noise")});
  ASSERT_EQ(joe.post("/workspace/lists", {{"name", "Mine"}}).status, 200);
  fs::path storage = b.dir() / "storage";
  auto stored = [&] {
    auto all = snapshot(storage);
    // Drops the entry of the work folder itself, which the import may create. Its contents have
    // longer names that do not end this way, so a leftover in it still shows.
    std::erase_if(all, [](const auto& e) { return str::ends_with(e.first, ".files-work/"); });  // the empty work area
    return all;
  };
  auto before = stored();
  // Calls curl directly, as the helpers of FilesApi build their addresses from the shared
  // backend's port.
  auto a = from_curl(testing_support::curl(
      {"-H", "Authorization: Bearer " + joe.token, "-F", "backup_file=@" + (tmp / "big.tgz").string(),
       "http://127.0.0.1:" + std::to_string(b.port()) + "/files/import/" + joe_key}));
  EXPECT_EQ(a.status, 413) << a.raw;
  EXPECT_EQ(a.error(),
            "Import failed: Archive refused: its files hold more than 1000000 bytes (the storage cap of 1000000 bytes "
            "per user)");
  EXPECT_EQ(stored(), before) << "something of the refused archive stayed";
  // Joe's list from before the import is still there, so his database was not replaced.
  EXPECT_EQ(joe.get("/workspace/lists").body.size(), 1u);
}

}  // namespace
}  // namespace zom::files
