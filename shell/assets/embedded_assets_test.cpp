// Checks that the embedded table gives back every built file unchanged and falls back to the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "embedded_assets.h"

namespace fs = std::filesystem;
namespace ui = tessaryn::ui_assets;

namespace {

// Binary mode keeps the bytes unchanged for the comparison; a file that can't be opened reads as
// an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string index_html() { return read_file(fs::path(TESSARYN_UI_DIST) / "index.html"); }

}  // namespace

// Compares in both directions: the loop proves that each file on disk is in the table with the
// same bytes, and the set comparison at the end catches table entries that have no file.
TEST(EmbeddedAssets, EveryBuiltFileRoundTripsByteIdentical) {
  const fs::path dist(TESSARYN_UI_DIST);
  ASSERT_TRUE(fs::exists(dist / "index.html"));
  std::set<std::string> on_disk;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    // The table's keys start with "/" and use forward slashes, so assets/bg.jpg under the build
    // folder is looked up as "/assets/bg.jpg".
    const std::string path = "/" + fs::relative(item.path(), dist).generic_string();
    on_disk.insert(path);
    // Has to come before lookup, which would answer a missing path with the index page instead of
    // failing.
    ASSERT_TRUE(ui::contains(path)) << path;
    const ui::Asset asset = ui::lookup(path);
    EXPECT_EQ(asset.path, path);
    EXPECT_EQ(asset.body, read_file(item.path())) << path;
    EXPECT_FALSE(asset.mime.empty()) << path;
  }
  const auto table = ui::paths();
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()), on_disk);
}

TEST(EmbeddedAssets, TypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  for (const Case& c : {Case{"/index.html", "text/html; charset=utf-8"}, Case{"/app-icon.png", "image/png"},
                        Case{"/assets/bg.jpg", "image/jpeg"}, Case{"/assets/animation.gif", "image/gif"},
                        Case{"/favicon.ico", "image/x-icon"}}) {
    EXPECT_EQ(ui::lookup(c.path).mime, c.mime) << c.path;
  }
  // Script and style names are taken from the table instead of being listed here. The size checks
  // keep size() - 3 and size() - 4 from wrapping around on short paths.
  for (const auto& path : ui::paths()) {
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0) {
      EXPECT_EQ(ui::lookup(path).mime, "text/javascript; charset=utf-8");
    }
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".css") == 0) {
      EXPECT_EQ(ui::lookup(path).mime, "text/css; charset=utf-8");
    }
  }
}

// A missing script also gets the HTML page, not an error, and "/../etc/passwd" is merely a key
// that matches no entry, since lookup never opens a file.
TEST(EmbeddedAssets, UnknownPathsAnswerThePage) {
  const std::string page = index_html();
  for (const char* path : {"/projects/abc/deploy", "/", "", "/settings?tab=system", "/index.html?window=deploy-bubble",
                           "/assets/missing.js", "/../etc/passwd", "/app-icon.png/extra"}) {
    const ui::Asset asset = ui::lookup(path);
    EXPECT_EQ(asset.path, "/index.html") << path;
    EXPECT_EQ(asset.mime, "text/html; charset=utf-8") << path;
    EXPECT_EQ(asset.body, page) << path;
  }
}

TEST(EmbeddedAssets, IdenticalFilesShareOneStoredCopy) {
  EXPECT_EQ(ui::lookup("/app-icon.png").body, ui::lookup("/tessaryn-favicon-20260802.png").body);
  EXPECT_EQ(ui::lookup("/app-icon.png").body, ui::lookup("/favicon.png").body);
  // Equal bodies would also come from separate copies; having fewer blobs than paths shows that
  // entries really share them.
  EXPECT_LT(ui::stored_blob_count(), ui::paths().size());
}
