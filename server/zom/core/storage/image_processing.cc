/*
 * Measures, re-encodes and shrinks images with libvips. The public functions that touch an image
 * first make sure the library has started, then open the image and compare its pixel count with
 * the limit before any pixels are decoded. Errors raised by libvips are turned into ImageError, so
 * callers need not know the library. Results come back as bytes in memory or, for JPEG copies, as
 * a file on disk.
 */
#include "image_processing.h"

#include <vips/vips8>

#include <algorithm>
#include <mutex>

#include "../utils/strings.h"

namespace zom::storage {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

void check_pixels(const VImage& img) {
  // Widened before multiplying: 50000 x 50000 is 2,500,000,000, more than a 32-bit int can hold.
  // An image exactly at the limit passes.
  long long pixels = static_cast<long long>(img.width()) * img.height();
  if (pixels > kMaxImagePixels)
    throw ImageTooLargeError("Image is too large to process: " + std::to_string(img.width()) + "x" +
                             std::to_string(img.height()) + " pixels (limit " + std::to_string(kMaxImagePixels) + ")");
}

// Header-only open: libvips reads pixels lazily, so this decodes nothing yet.
VImage open_buffer(const std::string& bytes, VipsAccess access) {
  // The image refers to the caller's bytes without copying them, so they must outlive it. fail_on
  // makes damaged data raise an error where libvips might otherwise deliver a partly filled
  // picture.
  return VImage::new_from_buffer(bytes, "",
                                 VImage::option()->set("access", access)->set("fail_on", VIPS_FAIL_ON_ERROR));
}

VImage drop_alpha(VImage img) {
  // Alpha is the last band, so keeping the first bands - 1 removes it: four bands of RGBA become
  // three.
  if (img.has_alpha()) img = img.extract_band(0, VImage::option()->set("n", img.bands() - 1));
  return img;
}

bool is_rgb_or_grey(const VImage& img) {
  VipsInterpretation i = img.interpretation();
  bool eight_bit = img.format() == VIPS_FORMAT_UCHAR;
  if (!eight_bit) return false;
  if (img.bands() == 3 && (i == VIPS_INTERPRETATION_sRGB || i == VIPS_INTERPRETATION_RGB)) return true;
  if (img.bands() == 1 && (i == VIPS_INTERPRETATION_B_W)) return true;
  return false;
}

// Only what JPEG cannot hold as it is: alpha goes; grey with alpha becomes RGB.
VImage jpeg_ready(VImage img, bool all_to_rgb) {
  // Must be read before drop_alpha, which leaves one band and so hides that the image was grey
  // with alpha.
  bool grey_alpha = img.bands() == 2;
  img = drop_alpha(img);
  if (grey_alpha || (all_to_rgb && !is_rgb_or_grey(img)))
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  return img;
}

// The library keeps its messages in one process-wide buffer; take ours and leave it empty.
ImageError image_error(const vips::VError& e) {
  std::string msg = str::trim(e.what());
  vips_error_clear();
  return ImageError(msg);
}

// Takes over the caller's reference: the bytes are copied out and the blob released, so it must
// not be used afterwards.
std::string blob_to_string(VipsBlob* blob) {
  size_t len = 0;
  const void* data = vips_blob_get(blob, &len);
  std::string out(static_cast<const char*>(data), len);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

}  // namespace

void ensure_image_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A throw here leaves the once_flag unset, so the next call tries to start the library again.
    if (VIPS_INIT("tessaryn-backend")) throw ImageError("image library failed to start");
    // Loaders that hand the bytes to large outside libraries (ImageMagick, PDF, ...) stay off.
    vips_block_untrusted_set(TRUE);
    // Caps the cache of recent operations at 64 MiB, which is 67,108,864 bytes.
    vips_cache_set_max_mem(64 * 1024 * 1024);
  });
}

ImageSize probe_image(const std::string& bytes) {
  ensure_image_library();
  try {
    // Only the header is needed, so the cheaper top-to-bottom access is enough.
    VImage img = open_buffer(bytes, VIPS_ACCESS_SEQUENTIAL);
    check_pixels(img);
    return {img.width(), img.height()};
  } catch (const vips::VError& e) {
    throw image_error(e);
  }
}

std::string reencode_image(const std::string& bytes, const std::string& ext, const std::string& category,
                           const ReencodeSettings& settings) {
  ensure_image_library();
  try {
    // Turning an image upright can read pixels out of order, which sequential access does not
    // allow.
    VImage img = open_buffer(bytes, VIPS_ACCESS_RANDOM);
    check_pixels(img);
    try {
      img = img.autorot();
    } catch (const vips::VError&) {
      vips_error_clear();  // an unreadable orientation leaves the image as it is
    }
    bool jpeg = ext == ".jpg" || ext == ".jpeg";
    if (jpeg) img = drop_alpha(img);
    // Both limits must be set; with only one of them the image keeps its size.
    if (settings.max_width && settings.max_height) {
      int w = *settings.max_width, h = *settings.max_height;
      if (w <= 0 || h <= 0) throw ImageError("image dimensions must be positive");
      if (category == "avatars") {
        // Avatars become squares cut from the centre, with the smaller limit as edge: limits of
        // 300 and 200 give 200 x 200. VIPS_SIZE_BOTH also enlarges smaller pictures, so the result
        // has that size in either case.
        int edge = std::min(w, h);
        img = img.thumbnail_image(edge, VImage::option()
                                            ->set("height", edge)
                                            ->set("crop", VIPS_INTERESTING_CENTRE)
                                            ->set("size", VIPS_SIZE_BOTH)
                                            ->set("no_rotate", true));
      } else if (img.width() > w || img.height() > h) {
        // Fits the image into the box and keeps its proportions: 4000 x 3000 in a box of 1000 x
        // 1000 becomes 1000 x 750. Rotation is off because autorot has already dealt with the
        // orientation.
        img = img.thumbnail_image(
            w, VImage::option()->set("height", h)->set("size", VIPS_SIZE_DOWN)->set("no_rotate", true));
      }
    }
    // Brings the setting into the encoder's range: 0 becomes 1 and 150 becomes 100. PNG is
    // lossless and ignores it.
    int q = std::clamp(settings.quality, 1, 100);
    if (jpeg) {
      if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
      return blob_to_string(
          img.jpegsave_buffer(VImage::option()->set("Q", q)->set("optimize_coding", true)->set("strip", true)));
    }
    if (ext == ".png")
      return blob_to_string(img.pngsave_buffer(VImage::option()->set("compression", 9)->set("strip", true)));
    if (ext == ".webp") return blob_to_string(img.webpsave_buffer(VImage::option()->set("Q", q)->set("strip", true)));
    // The extension is compared exactly, with its dot and in lower case, so ".JPG" ends here too.
    throw ImageError("no encoder for " + ext);
  } catch (const vips::VError& e) {
    throw image_error(e);
  }
}

void write_jpeg_copy(const fs::path& src, const fs::path& dst, int box, int quality, bool optimize, bool all_to_rgb) {
  ensure_image_library();
  try {
    // The full-size header is checked separately, because the thumbnail made below already has the
    // reduced size and would pass the limit.
    check_pixels(VImage::new_from_file(
        src.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR)));
    // thumbnail() turns the image upright, shrinks on load where the format allows, and resamples
    // the rest with Lanczos.
    VImage img = VImage::thumbnail(src.c_str(), box,
                                   VImage::option()
                                       ->set("height", box)
                                       ->set("size", VIPS_SIZE_DOWN)
                                       ->set("fail_on", VIPS_FAIL_ON_ERROR));
    img = jpeg_ready(img, all_to_rgb);
    img.jpegsave(dst.c_str(),
                 VImage::option()->set("Q", quality)->set("optimize_coding", optimize)->set("strip", true));
  } catch (const vips::VError& e) {
    // A failed save can leave a partial file, so it is removed. The error_code form keeps a failed
    // removal from throwing and hiding the image error.
    std::error_code ec;
    fs::remove(dst, ec);
    throw image_error(e);
  }
}

}  // namespace zom::storage
