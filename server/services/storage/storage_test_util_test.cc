// Fixture images for the storage tests (built with libvips, nothing committed).
#include <vips/vips8>

#include "services/storage/image_processing.h"
#include "services/storage/storage_test_util.h"

namespace zom::storage::testing {

using vips::VImage;

std::string make_image(int width, int height, const std::string& suffix, int orientation, bool alpha) {
  ensure_image_library();
  // Green-blue gradient, with a pure red block in the top-left tenth.
  VImage x = VImage::xyz(width, height)[0];
  // Stretches the columns over 0 to 255: at width 101 the factor is 2.55, so column 100 becomes
  // 255. The max keeps a width of 1 from dividing by zero.
  VImage g = (x * (255.0 / std::max(1, width - 1))).cast(VIPS_FORMAT_UCHAR);
  VImage zero = VImage::black(width, height);
  // Red is 0 everywhere outside the block and 255 inside it, which is what red_at tells apart.
  VImage img = VImage::bandjoin(std::vector<VImage>{zero, g, zero + 128}).cast(VIPS_FORMAT_UCHAR);
  int bw = std::max(1, width / 10), bh = std::max(1, height / 10);
  VImage block = (VImage::black(bw, bh, VImage::option()->set("bands", 3)) + std::vector<double>{255, 0, 0})
                     .cast(VIPS_FORMAT_UCHAR);
  img = img.insert(block, 0, 0);
  img = img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (alpha) img = img.bandjoin_const({255});
  if (orientation) {
    // libvips images can be shared, so metadata is set on a private copy.
    img = img.copy();
    img.set("orientation", orientation);
  }
  VipsBlob* blob = nullptr;
  if (suffix == ".png") blob = img.pngsave_buffer();
  else if (suffix == ".webp") blob = img.webpsave_buffer();
  else if (suffix == ".gif") blob = img.gifsave_buffer();
  else blob = img.jpegsave_buffer(VImage::option()->set("Q", 90));
  size_t len = 0;
  const void* data = vips_blob_get(blob, &len);
  // The bytes are copied out before the unref below gives up the blob that owns them.
  std::string out(static_cast<const char*>(data), len);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

Decoded decode(const std::string& bytes) {
  ensure_image_library();
  VImage img = VImage::new_from_buffer(bytes, "");
  return {img.width(), img.height(), img.bands(), img.get_string("vips-loader")};
}

Decoded decode_file(const std::string& path) {
  ensure_image_library();
  VImage img = VImage::new_from_file(path.c_str());
  return {img.width(), img.height(), img.bands(), img.get_string("vips-loader")};
}

// The box is at most 4 by 4 pixels and shrinks at the edges: with width 100 and x 98 it is 2 wide.
// The point itself must lie inside the image.
double red_at(const std::string& path, int x, int y) {
  VImage img = VImage::new_from_file(path.c_str());
  int w = std::max(1, std::min(4, img.width() - x)), h = std::max(1, std::min(4, img.height() - y));
  return img.extract_area(x, y, w, h).extract_band(0).avg();
}

}  // namespace zom::storage::testing
