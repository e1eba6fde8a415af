// The image module: decoding, re-encoding and viewer copies on libvips behind a C interface, so the
// backend maps libvips and its format libraries only once an image is handled.
#include "services/storage/image_module.h"

#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/module_boundary.h"
#include "services/storage/image_processing.h"  // kMaxImagePixels

// Decodes, checks, resizes and re-encodes images with libvips and passes the results over a C
// boundary. An exported image function enters guarded(), makes sure the library is started, and
// calls a helper that works with C++ types. Helpers report trouble by throwing through fail() or
// fail_with(), and guarded() turns that into a result code and message. Encoded bytes travel as a
// std::string inside and leave as a separate copy, which the caller returns through
// tessaryn_images_free. Dimensions are checked right after the header is read, before pixels are
// decoded.
#define TESSARYN_IMAGES_EXPORT __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;
using vips::VImage;

using zom::module_boundary::copy_out;

// The too-large code is not listed here because check_pixels puts it in the Failure it throws.
constexpr zom::module_boundary::Codes kCodes{TESSARYN_IMAGES_OK, TESSARYN_IMAGES_ERROR, TESSARYN_IMAGES_NO_MEMORY};

// A failure with its result code; turned into code and message at the C boundary.
[[noreturn]] void fail(std::string message, int code = TESSARYN_IMAGES_ERROR) {
  throw zom::module_boundary::Failure{code, std::move(message)};
}

// Also copes with blank text: find_first_not_of gives npos, min cuts that to the size and all is
// erased; then npos + 1 wraps to 0, which is valid on the empty string.
std::string trimmed(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, std::min(s.find_first_not_of(ws), s.size()));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// Widens before multiplying, since 50000 x 50000 is 2,500,000,000 and would overflow a 32-bit int.
// It reads only the dimensions, so it works on an image that is merely opened; a count exactly at
// the limit passes.
void check_pixels(const VImage& img) {
  long long pixels = static_cast<long long>(img.width()) * img.height();
  if (pixels > zom::storage::kMaxImagePixels)
    fail("Image is too large to process: " + std::to_string(img.width()) + "x" + std::to_string(img.height()) +
             " pixels (limit " + std::to_string(zom::storage::kMaxImagePixels) + ")",
         TESSARYN_IMAGES_TOO_LARGE);
}

// Header-only open: libvips reads pixels lazily, so this decodes nothing yet.
VImage open_buffer(const char* bytes, size_t len, VipsAccess access) {
  // libvips does not copy the buffer, so the bytes must stay alive until the image is encoded.
  // With fail_on set, damaged or truncated data raises an error instead of yielding a partly
  // filled picture.
  return VImage::new_from_buffer(bytes, len, "",
                                 VImage::option()->set("access", access)->set("fail_on", VIPS_FAIL_ON_ERROR));
}

// The whole image, its pixel count checked, turned upright by its orientation tag.
VImage open_upright(const char* bytes, size_t len) {
  // Random access, because turning and cropping read pixels out of top-to-bottom order.
  VImage img = open_buffer(bytes, len, VIPS_ACCESS_RANDOM);
  check_pixels(img);
  try {
    img = img.autorot();
  } catch (const vips::VError&) {
    // Clearing also keeps this message out of the text of a later, unrelated failure.
    vips_error_clear();  // an unreadable orientation leaves the image as it is
  }
  return img;
}

VImage drop_alpha(VImage img) {
  // Alpha is the last band, so keeping the first bands - 1 turns RGBA into RGB and grey with alpha
  // into plain grey. Colours are not blended with a background.
  if (img.has_alpha()) img = img.extract_band(0, VImage::option()->set("n", img.bands() - 1));
  return img;
}

// True only for 8-bit images; CMYK, 16-bit and other layouts answer false, and jpeg_ready converts
// them when asked for RGB.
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
  // Noted before drop_alpha, after which such an image has one band and looks like plain grey.
  bool grey_alpha = img.bands() == 2;
  img = drop_alpha(img);
  if (grey_alpha || (all_to_rgb && !is_rgb_or_grey(img))) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  return img;
}

// The library keeps its messages in one process-wide buffer; take ours and leave it empty.
[[noreturn]] void fail_with(const vips::VError& e) {
  std::string msg = trimmed(e.what());
  vips_error_clear();
  fail(std::move(msg));
}

// Takes over the caller's reference: the bytes are copied first, then the blob is released and
// must not be used again.
std::string blob_to_string(VipsBlob* blob) {
  size_t len = 0;
  const void* data = vips_blob_get(blob, &len);
  std::string out(static_cast<const char*>(data), len);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// Runs `body` and turns whatever it throws into a result code and message: nothing C++ leaves the module.
template <class Body>
int guarded(char** error, Body&& body) {
  // The inner catch rewrites a libvips error as a Failure, so its message is trimmed and the
  // library's buffer emptied even for helpers that do not catch it themselves.
  return zom::module_boundary::guarded(error, kCodes, "image processing failed", [&] {
    try {
      body();
    } catch (const vips::VError& e) {
      fail_with(e);
    }
  });
}

void start() {
  static std::once_flag once;
  // If start-up throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(once, [] {
    if (VIPS_INIT("tessaryn-backend")) fail("image library failed to start");
    // Loaders that hand the bytes to large outside libraries (ImageMagick, PDF, ...) stay off.
    vips_block_untrusted_set(TRUE);
    // Caps the memory of libvips' operation cache at 64 MiB.
    vips_cache_set_max_mem(64 * 1024 * 1024);
  });
}

// Avatars are cropped to a square and may be enlarged; other categories are only shrunk to fit the
// box with their proportions kept. A 4000x3000 upload in a 1000x1000 box becomes 1000x750. With
// either limit null the size stays as it is.
std::string reencode(const char* bytes, size_t len, const std::string& ext, const std::string& category,
                     const int* max_width, const int* max_height, int quality) {
  try {
    VImage img = open_upright(bytes, len);
    // Extensions are compared exactly, in lower case with the dot; one that matches no encoder
    // ends in the failure at the bottom.
    bool jpeg = ext == ".jpg" || ext == ".jpeg";
    if (jpeg) img = drop_alpha(img);
    if (max_width && max_height) {
      int w = *max_width, h = *max_height;
      if (w <= 0 || h <= 0) fail("image dimensions must be positive");
      if (category == "avatars") {
        // The smaller limit sets the square: a box of 300x200 gives 200x200, and a 50x50 source is
        // scaled up to it. Rotation is switched off because open_upright has already turned the
        // image.
        int edge = std::min(w, h);
        img = img.thumbnail_image(edge, VImage::option()
                                            ->set("height", edge)
                                            ->set("crop", VIPS_INTERESTING_CENTRE)
                                            ->set("size", VIPS_SIZE_BOTH)
                                            ->set("no_rotate", true));
      } else if (img.width() > w || img.height() > h) {
        img = img.thumbnail_image(
            w, VImage::option()->set("height", h)->set("size", VIPS_SIZE_DOWN)->set("no_rotate", true));
      }
    }
    // Applies to JPEG and WebP; PNG is lossless and uses its own compression level.
    int q = std::clamp(quality, 1, 100);
    if (jpeg) {
      if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
      return blob_to_string(
          img.jpegsave_buffer(VImage::option()->set("Q", q)->set("optimize_coding", true)->set("strip", true)));
    }
    if (ext == ".png")
      return blob_to_string(img.pngsave_buffer(VImage::option()->set("compression", 9)->set("strip", true)));
    if (ext == ".webp") return blob_to_string(img.webpsave_buffer(VImage::option()->set("Q", q)->set("strip", true)));
    fail("no encoder for " + ext);
  } catch (const vips::VError& e) {
    fail_with(e);
  }
}

void write_jpeg_copy(const char* src, const char* dst, int box, int quality, bool optimize, bool all_to_rgb) {
  try {
    // Opens the file once just for its header, because thumbnail() below loads from the path
    // itself and would decode before its size could be checked.
    check_pixels(VImage::new_from_file(
        src, VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR)));
    // thumbnail() turns the image upright, shrinks on load where the format allows, and resamples
    // the rest with Lanczos.
    VImage img = VImage::thumbnail(
        src, box,
        VImage::option()->set("height", box)->set("size", VIPS_SIZE_DOWN)->set("fail_on", VIPS_FAIL_ON_ERROR));
    img = jpeg_ready(img, all_to_rgb);
    img.jpegsave(dst, VImage::option()->set("Q", quality)->set("optimize_coding", optimize)->set("strip", true));
  } catch (const vips::VError& e) {
    // A failed save can leave a partial file behind. The error_code form keeps a failed removal
    // from replacing the original error.
    std::error_code ec;
    fs::remove(dst, ec);
    fail_with(e);
  }
}

// RGB or RGBA with 8 bits a channel, as the PNG of an avatar keeps it.
bool is_rgb_or_rgba(const VImage& img) {
  VipsInterpretation i = img.interpretation();
  return img.format() == VIPS_FORMAT_UCHAR && (img.bands() == 3 || img.bands() == 4) &&
         (i == VIPS_INTERPRETATION_sRGB || i == VIPS_INTERPRETATION_RGB);
}

// Checks its arguments before decoding, then works in a fixed order: upright, colour conversion,
// centred square, shrink, encode. Cropping must follow the turn, or the size and offsets would
// belong to the unturned picture.
std::string make_avatar(const char* bytes, size_t len, const std::string& format, int max_side) {
  // Formats are bare names here, "jpeg" and not ".jpg" as in reencode.
  if (format != "jpeg" && format != "png" && format != "gif") fail("no avatar encoder for " + format);
  if (max_side <= 0) fail("image dimensions must be positive");
  try {
    VImage img = open_upright(bytes, len);
    if (format == "jpeg") {
      img = jpeg_ready(img, true);
      // jpeg_ready leaves 8-bit grey at one band, so it is widened to RGB here.
      if (img.bands() == 1) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    } else if (format == "png" && !is_rgb_or_rgba(img)) {
      img = img.colourspace(VIPS_INTERPRETATION_sRGB);
      if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    }
    int side = std::min(img.width(), img.height());
    // A 640x480 image is cropped from left 80, top 0 to 480x480. With an odd difference the
    // division rounds down and the extra row or column is lost at the right or bottom.
    if (img.width() != img.height()) img = img.crop((img.width() - side) / 2, (img.height() - side) / 2, side, side);
    // For side 480 and max_side 256 the scale is about 0.533. A gap of 0 skips the coarse shrink
    // beforehand, so Lanczos does the whole reduction.
    if (side > max_side)
      img = img.resize(static_cast<double>(max_side) / side,
                       VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
    // Rounding of the scale may leave a pixel too many; the square stays exact.
    if (img.width() > max_side || img.height() > max_side)
      img = img.crop(0, 0, std::min(img.width(), max_side), std::min(img.height(), max_side));
    if (format == "jpeg")
      return blob_to_string(
          img.jpegsave_buffer(VImage::option()->set("Q", 85)->set("optimize_coding", true)->set("strip", true)));
    if (format == "png") return blob_to_string(img.pngsave_buffer(VImage::option()->set("strip", true)));
    // Only GIF gets here, and its branch had no conversion above, so the samples are brought to 8
    // bits now.
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    return blob_to_string(img.gifsave_buffer(VImage::option()->set("strip", true)));
  } catch (const vips::VError& e) {
    fail_with(e);
  }
}

std::string to_jpeg(const char* bytes, size_t len, int quality) {
  try {
    // Sequential access is enough, as nothing below crops or turns the image.
    VImage img = open_buffer(bytes, len, VIPS_ACCESS_SEQUENTIAL);
    check_pixels(img);
    img = jpeg_ready(img, true);
    if (img.bands() == 1) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    return blob_to_string(img.jpegsave_buffer(
        VImage::option()->set("Q", std::clamp(quality, 1, 100))->set("optimize_coding", true)->set("strip", true)));
  } catch (const vips::VError& e) {
    fail_with(e);
  }
}

}  // namespace

extern "C" {

// Needs neither guarded() nor a started library, so the loader can compare versions before it
// calls anything else.
TESSARYN_IMAGES_EXPORT int tessaryn_images_abi_version(void) { return TESSARYN_IMAGES_ABI_VERSION; }

TESSARYN_IMAGES_EXPORT int tessaryn_images_start(char** error) { return guarded(error, start); }

TESSARYN_IMAGES_EXPORT int tessaryn_images_probe(const char* bytes, size_t len, int* width, int* height, char** error) {
  return guarded(error, [&] {
    // Started here as well, so callers need not call tessaryn_images_start first.
    start();
    try {
      VImage img = open_buffer(bytes, len, VIPS_ACCESS_SEQUENTIAL);
      // Width and height are written only after this passes; on failure the caller's values stay
      // untouched.
      check_pixels(img);
      *width = img.width();
      *height = img.height();
    } catch (const vips::VError& e) {
      fail_with(e);
    }
  });
}

TESSARYN_IMAGES_EXPORT int tessaryn_images_reencode(const char* bytes, size_t len, const char* ext,
                                                    const char* category, const int* max_width, const int* max_height,
                                                    int quality, char** out, size_t* out_len, char** error) {
  *out = nullptr;
  *out_len = 0;
  // The outputs are already null and zero, so after a failure the caller can still release the
  // buffer without a check.
  return guarded(error, [&] {
    start();
    std::string encoded = reencode(bytes, len, ext, category, max_width, max_height, quality);
    *out = copy_out(encoded);
    *out_len = encoded.size();
  });
}

TESSARYN_IMAGES_EXPORT int tessaryn_images_write_jpeg_copy(const char* src, const char* dst, int box, int quality,
                                                           int optimize, int all_to_rgb, char** error) {
  return guarded(error, [&] {
    start();
    // The flags cross the C interface as int; a value other than zero counts as true.
    write_jpeg_copy(src, dst, box, quality, optimize != 0, all_to_rgb != 0);
  });
}

TESSARYN_IMAGES_EXPORT int tessaryn_images_make_avatar(const char* bytes, size_t len, const char* format, int max_side,
                                                       char** out, size_t* out_len, char** error) {
  *out = nullptr;
  *out_len = 0;
  return guarded(error, [&] {
    start();
    std::string encoded = make_avatar(bytes, len, format, max_side);
    *out = copy_out(encoded);
    *out_len = encoded.size();
  });
}

TESSARYN_IMAGES_EXPORT int tessaryn_images_to_jpeg(const char* bytes, size_t len, int quality, char** out,
                                                   size_t* out_len, char** error) {
  *out = nullptr;
  *out_len = 0;
  return guarded(error, [&] {
    start();
    std::string encoded = to_jpeg(bytes, len, quality);
    *out = copy_out(encoded);
    *out_len = encoded.size();
  });
}

// Buffers must come back here rather than to the caller's own deallocator, so that they are
// released by the runtime that allocated them. Null is accepted and does nothing.
TESSARYN_IMAGES_EXPORT void tessaryn_images_free(void* p) { std::free(p); }

}  // extern "C"
