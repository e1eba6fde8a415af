// Stored images: size limits, re-encoding per category, upright viewer copies, hostile images.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "services/storage/file_storage_manager.h"
#include "services/storage/image_processing.h"
#include "services/storage/storage_test_util.h"
#include "support/testing.h"

namespace zom::storage {
namespace {

namespace fs = std::filesystem;
using testing::decode;
using testing::decode_file;
using testing::make_image;
using testing_support::read_file;
using testing_support::TempDir;

const std::string kKey = "u1";

struct Store {
  TempDir tmp;
  FileStorageManager m{tmp / "storage", "app_workspace"};
  // The manager as start-up makes it, with the image settings read from the environment
  // (ZOM_MAX_SIZE_<CATEGORY>, ZOM_OPT_<CATEGORY>_*, by variable name).
  FileStorageManager store(std::map<std::string, std::string> settings = {}) const {
    return {tmp / "storage", "app_workspace", std::move(settings)};
  }
  fs::path abs(const json& p) const { return m.base_storage_path() / p.get<std::string>(); }
  size_t count(const std::string& sub) const {
    fs::path d = m.users_dir() / ("user_" + kKey) / "images" / sub;
    if (!fs::exists(d)) return 0;
    return std::distance(fs::directory_iterator(d), fs::directory_iterator());
  }
};

// A PNG whose header claims width x height pixels (the pixel data is that of a tiny image).
std::string png_claiming(uint32_t width, uint32_t height) {
  std::string png = make_image(8, 8, ".png");
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put32(16, width);
  put32(20, height);
  uint32_t crc = 0xFFFFFFFFu;  // CRC-32 over chunk type and data (IHDR: 4 + 13 bytes at offset 12)
  for (size_t i = 12; i < 12 + 17; ++i) {
    crc ^= static_cast<unsigned char>(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(29, crc ^ 0xFFFFFFFFu);
  return png;
}

TEST(ImageStore, ViewerCopiesFitTheirBoxesAndAreNeverEnlarged) {
  Store s;
  std::string big = make_image(4000, 3000, ".jpg");
  json rec = s.store().store_image(kKey, big, "Holiday.JPG");
  EXPECT_EQ(rec["category"], "uploads");
  EXPECT_EQ(rec["mime_type"], "image/jpeg");
  EXPECT_EQ(fs::path(rec["filename"].get<std::string>()).extension(), ".jpg");
  EXPECT_EQ(rec["optimized"], false);
  EXPECT_EQ(rec["size"], big.size());
  EXPECT_EQ(read_file(s.abs(rec["file_path"])), big);  // stored byte for byte without settings
  auto thumb = decode_file(s.abs(rec["thumbnail_path"]));
  auto display = decode_file(s.abs(rec["display_path"]));
  EXPECT_EQ(std::make_pair(thumb.width, thumb.height), std::make_pair(600, 450));
  EXPECT_EQ(std::make_pair(display.width, display.height), std::make_pair(2048, 1536));
  EXPECT_EQ(display.loader, "jpegload");
  std::string stem = fs::path(rec["filename"].get<std::string>()).stem().string();
  EXPECT_EQ(fs::path(rec["thumbnail_path"].get<std::string>()).filename(), "thumb_" + stem + ".jpg");
  EXPECT_EQ(fs::path(rec["display_path"].get<std::string>()).filename(), "display_" + stem + ".jpg");

  json small = s.store().store_image(kKey, make_image(300, 200, ".png", 0, true), "Photo.PNG");
  EXPECT_EQ(small["mime_type"], "image/png");
  EXPECT_EQ(fs::path(small["filename"].get<std::string>()).extension(), ".png");
  auto st = decode_file(s.abs(small["thumbnail_path"]));
  EXPECT_EQ(std::make_tuple(st.width, st.height, st.bands), std::make_tuple(300, 200, 3));  // alpha dropped
}

// Records keep their members in one order (the file records and answers hold them so): an image's and
// an attachment's, whether the attachment came as bytes or as a file.
TEST(ImageStore, RecordsKeepTheirMemberOrder) {
  Store s;
  auto keys = [](const json& rec) {
    std::vector<std::string> out;
    for (const auto& [k, v] : rec.items()) out.push_back(k);
    return out;
  };
  std::string png = make_image(40, 30, ".png");
  json image = s.store().store_image(kKey, png, "a.png");
  EXPECT_EQ(keys(image), (std::vector<std::string>{"file_path", "filename", "original_filename", "category", "size",
                                                   "original_size", "mime_type", "hash", "thumbnail_path",
                                                   "display_path", "optimized", "created_at"}));
  EXPECT_EQ(image["original_size"], png.size());
  EXPECT_TRUE(image["thumbnail_path"].is_string());

  const std::vector<std::string> attachment_keys = {"file_path", "filename", "original_filename", "category", "size",
                                                    "mime_type", "hash",     "created_at"};
  json from_bytes = s.m.store_attachment(kKey, std::string("hello"), "notes.md");
  EXPECT_EQ(keys(from_bytes), attachment_keys);
  fs::path source = s.tmp / "report.pdf";
  testing_support::write_file(source, "hello");
  json from_file = s.m.store_attachment_file(kKey, source, "report.pdf");
  EXPECT_EQ(keys(from_file), attachment_keys);
  EXPECT_EQ(from_file["size"], 5);
  EXPECT_EQ(from_file["hash"], from_bytes["hash"]);
  EXPECT_EQ(from_file["mime_type"], "application/pdf");
}

TEST(ImageStore, ExifOrientationIsTurnedUpright) {
  Store s;
  // Stored 400x200 with orientation 6 (rotate 90 degrees clockwise to view): upright it is 200x400 and
  // the red block of the stored top-left corner sits in the top-right corner.
  const std::map<std::string, std::string> settings{{"ZOM_OPT_UPLOADS_QUALITY", "90"}};  // as start-up reads them
  json rec = s.store(settings).store_image(kKey, make_image(400, 200, ".jpg", 6), "phone.jpg");
  for (const char* field : {"file_path", "thumbnail_path", "display_path"}) {
    auto d = decode_file(s.abs(rec[field]));
    EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(200, 400)) << field;
    EXPECT_GT(testing::red_at(s.abs(rec[field]), 200 - 6, 2), 200) << field;
    EXPECT_LT(testing::red_at(s.abs(rec[field]), 2, 2), 60) << field;
  }
}

TEST(ImageStore, ReencodingPerCategory) {
  Store s;
  {
    // Avatars with dimensions: a centre square whose edge is the smaller setting.
    const std::map<std::string, std::string> settings{{"ZOM_OPT_AVATARS_MAX_W", "512"},
                                                      {"ZOM_OPT_AVATARS_MAX_H", "256"}};  // as start-up reads them
    json rec = s.store(settings).store_image(kKey, make_image(1000, 800, ".jpg"), "me.jpg", "avatars");
    auto d = decode_file(s.abs(rec["file_path"]));
    EXPECT_EQ(std::make_pair(d.width, d.height), std::make_pair(256, 256));
    EXPECT_EQ(rec["optimized"], true);
    EXPECT_EQ(rec["hash"].get<std::string>().size(), 32u);
  }
  {
    // Other categories shrink to fit with the aspect ratio kept; a PNG keeps its alpha.
    const std::map<std::string, std::string> settings{{"ZOM_OPT_BANNERS_MAX_W", "500"},
                                                      {"ZOM_OPT_BANNERS_MAX_H", "500"}};  // as start-up reads them
    json rec = s.store(settings).store_image(kKey, make_image(1000, 800, ".png", 0, true), "b.png", "banners");
    auto d = decode_file(s.abs(rec["file_path"]));
    EXPECT_EQ(std::make_tuple(d.width, d.height, d.bands), std::make_tuple(500, 400, 4));
    json small = s.store(settings).store_image(kKey, make_image(100, 80, ".webp"), "b.webp", "banners");
    auto ds = decode_file(s.abs(small["file_path"]));
    EXPECT_EQ(std::make_pair(ds.width, ds.height), std::make_pair(100, 80));
    EXPECT_EQ(ds.loader, "webpload");
  }
  {
    // A GIF is stored as received even with settings; its copies are still made.
    const std::map<std::string, std::string> settings{{"ZOM_OPT_UPLOADS_MAX_W", "10"},
                                                      {"ZOM_OPT_UPLOADS_MAX_H", "10"}};  // as start-up reads them
    std::string gif = make_image(120, 90, ".gif");
    json rec = s.store(settings).store_image(kKey, gif, "anim.gif");
    EXPECT_EQ(read_file(s.abs(rec["file_path"])), gif);
    EXPECT_FALSE(rec["thumbnail_path"].is_null());
    EXPECT_FALSE(rec["display_path"].is_null());
  }
  {
    // Invalid settings: stored as received.
    const std::map<std::string, std::string> settings{{"ZOM_OPT_UPLOADS_QUALITY", "high"}};  // as start-up reads them
    std::string jpg = make_image(64, 64, ".jpg");
    json rec = s.store(settings).store_image(kKey, jpg, "x.jpg");
    EXPECT_EQ(read_file(s.abs(rec["file_path"])), jpg);
    EXPECT_EQ(rec["optimized"], false);
  }
}

TEST(ImageStore, SizeLimitAndBadCategories) {
  Store s;
  std::string two_mib(2 * 1024 * 1024, 'x');
  {
    const std::map<std::string, std::string> settings{{"ZOM_MAX_SIZE_UPLOADS", "1048576"}};  // as start-up reads them
    try {
      s.store(settings).store_image(kKey, two_mib, "big.jpg");
      FAIL() << "no error";
    } catch (const StorageError& e) {
      EXPECT_STREQ(e.what(), "File too large for category 'uploads'. Max size: 1.0MB");
    }
    EXPECT_EQ(s.count("uploads"), 0u);
  }
  {
    // A limit that is not a number is ignored (with a warning); the bytes are stored.
    const std::map<std::string, std::string> settings{{"ZOM_MAX_SIZE_UPLOADS", "abc"}};  // as start-up reads them
    json rec = s.store(settings).store_image(kKey, two_mib, "big.bin");
    EXPECT_EQ(rec["size"], two_mib.size());
    EXPECT_TRUE(rec["thumbnail_path"].is_null());
    EXPECT_TRUE(rec["mime_type"].is_null());
  }
  for (std::string bad : {"../x", "a/b", "a\\b", ".", "..", ""})
    EXPECT_THROW(s.store().store_image(kKey, "x", "a.jpg", bad), StorageError) << bad;
  // A new single-folder category is created on first use.
  json bg = s.store().store_image(kKey, make_image(40, 30, ".jpg"), "bg.jpg", "backgrounds");
  EXPECT_TRUE(fs::exists(s.abs(bg["file_path"])));
}

TEST(ImageStore, HostileImagesAreRefusedOrStoredWithoutCopies) {
  Store s;
  // Declared 100000 x 100000 pixels in a file of a few hundred bytes: refused before decoding.
  std::string bomb = png_claiming(100000, 100000);
  EXPECT_LT(bomb.size(), 4096u);
  EXPECT_THROW(probe_image(bomb), ImageTooLargeError);
  try {
    s.store().store_image(kKey, bomb, "bomb.png");
    FAIL() << "no error";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("too large to process"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s.count("uploads"), 0u);
  EXPECT_EQ(s.count("thumbnails"), 0u);

  // Bytes that only claim to be an image: stored as received, copies null.
  json rec = s.store().store_image(kKey, "not an image at all", "fake.jpg");
  EXPECT_TRUE(rec["thumbnail_path"].is_null());
  EXPECT_TRUE(rec["display_path"].is_null());
  EXPECT_EQ(s.count("thumbnails"), 0u);
  EXPECT_EQ(s.count("display"), 0u);

  // A truncated JPEG gives no copies and leaves no half-written copy behind.
  std::string jpg = make_image(800, 600, ".jpg");
  json cut = s.store().store_image(kKey, jpg.substr(0, jpg.size() / 2), "cut.jpg");
  EXPECT_TRUE(cut["thumbnail_path"].is_null());
  EXPECT_EQ(s.count("thumbnails"), 0u);
}

}  // namespace
}  // namespace zom::storage
