// Profile pictures from the image module: upright, centred square, at most 512 pixels, in the
// requested format; and the JPEG view of images browsers cannot show.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include <vips/vips8>

#include "services/storage/image_processing.h"
#include "services/storage/storage_test_util.h"
#include "support/testing.h"

namespace zom::storage {
namespace {

namespace fs = std::filesystem;
using testing::decode;
using testing::make_image;

TEST(ImageAvatar, SquareAndSizePerFormat) {
  struct Case {
    int w, h;
    const char* input;
    const char* format;
    int side;
    const char* loader;
    int bands;
  };
  const Case cases[] = {
      {1024, 768, ".png", "png", 512, "pngload_buffer", 3},
      {300, 700, ".jpg", "jpeg", 300, "jpegload_buffer", 3},  // never enlarged
      {800, 600, ".webp", "jpeg", 512, "jpegload_buffer", 3},
      {640, 640, ".png", "gif", 512, "gifload_buffer", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " -> " + c.format);
    auto d = decode(make_avatar(make_image(c.w, c.h, c.input), c.format));
    EXPECT_EQ(std::make_tuple(d.width, d.height), std::make_tuple(c.side, c.side));
    EXPECT_EQ(d.loader, c.loader);
    if (c.bands) {
      EXPECT_EQ(d.bands, c.bands);
    }
  }
  // PNG keeps transparency; JPEG drops it.
  EXPECT_EQ(decode(make_avatar(make_image(600, 400, ".png", 0, true), "png")).bands, 4);
  EXPECT_EQ(decode(make_avatar(make_image(600, 400, ".png", 0, true), "jpeg")).bands, 3);
}

TEST(ImageAvatar, TurnedUprightBeforeTheCentreIsCut) {
  // Stored with orientation 3 (turned half way): upright, the red block of the stored top-left
  // corner sits in the bottom-right corner.
  testing_support::TempDir tmp;
  fs::path out = tmp / "a.png";
  testing_support::write_file(out, make_avatar(make_image(300, 300, ".jpg", 3), "png"));
  EXPECT_GT(testing::red_at(out.string(), 300 - 6, 300 - 6), 200);
  EXPECT_LT(testing::red_at(out.string(), 2, 2), 60);
  // Stored 200x400 with orientation 6 is 400x200 upright: the square is still the shorter edge.
  auto d = decode(make_avatar(make_image(200, 400, ".jpg", 6), "jpeg"));
  EXPECT_EQ(std::make_tuple(d.width, d.height), std::make_tuple(200, 200));
}

TEST(ImageAvatar, RefusesWhatIsNoImageOrNoFormat) {
  EXPECT_THROW(make_avatar("not an image", "png"), ImageError);
  EXPECT_THROW(make_avatar(make_image(10, 10, ".png"), "bmp"), ImageError);
  EXPECT_THROW(to_jpeg("not an image"), ImageError);
  auto d = decode(to_jpeg(make_image(64, 32, ".png", 0, true)));
  EXPECT_EQ(std::make_tuple(d.width, d.height, d.bands, d.loader), std::make_tuple(64, 32, 3, "jpegload_buffer"));
}

TEST(ImageAvatar, HeicBecomesJpeg) {
  // A HEIC fixture needs an HEVC encoder in libheif; decoding is what the backend relies on.
  std::string heic;
  try {
    std::string png = make_image(120, 80, ".png");
    vips::VImage img = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    img = img.copy_memory();
    VipsBlob* blob =
        img.heifsave_buffer(vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
    size_t len = 0;
    const void* data = vips_blob_get(blob, &len);
    heic.assign(static_cast<const char*>(data), len);
    vips_area_unref(VIPS_AREA(blob));
  } catch (const vips::VError& e) {
    std::string why = std::string(e.what()) + vips_error_buffer();
    vips_error_clear();
    GTEST_SKIP() << "no HEVC encoder: " << why;
  }
  auto view = decode(to_jpeg(heic));
  EXPECT_EQ(std::make_tuple(view.width, view.height, view.bands, view.loader),
            std::make_tuple(120, 80, 3, "jpegload_buffer"));
  auto avatar = decode(make_avatar(heic, "jpeg"));
  EXPECT_EQ(std::make_tuple(avatar.width, avatar.height), std::make_tuple(80, 80));
}

}  // namespace
}  // namespace zom::storage
