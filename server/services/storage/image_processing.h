// Image decoding, re-encoding and viewer copies on libvips, with limits for untrusted input.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zom::storage {

// Largest image (width times height) that is decoded at all; larger declared sizes are refused
// before any pixel is read, so a small file cannot expand into gigabytes of memory.
inline constexpr long long kMaxImagePixels = 100'000'000;

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when an image declares more than kMaxImagePixels pixels.
class ImageTooLargeError : public ImageError {
 public:
  using ImageError::ImageError;
};

struct ImageSize {
  int width = 0;
  int height = 0;
};

// Starts libvips once per process (untrusted loaders blocked). Safe to call repeatedly.
void ensure_image_library();

// Reads only the header of encoded image bytes. Throws ImageError when they cannot be decoded and
// ImageTooLargeError when they declare too many pixels.
ImageSize probe_image(const std::string& bytes);

struct ReencodeSettings {
  std::optional<int> max_width;  // dimensions count only when both are set
  std::optional<int> max_height;
  int quality = 85;
};

// Re-encodes .jpg/.jpeg/.png/.webp bytes in their own format: upright by EXIF orientation, then for
// `avatars` with dimensions a centre square of the smaller edge, else shrunk to fit (never enlarged);
// Lanczos resampling. Throws ImageError on any failure.
std::string reencode_image(const std::string& bytes, const std::string& ext, const std::string& category,
                           const ReencodeSettings& settings);

// Writes a JPEG copy of the image at `src` fitted inside box by box pixels (never enlarged), upright,
// without alpha. `all_to_rgb` turns every colour mode except RGB and grey into RGB; otherwise only
// images with alpha or a palette are converted. Throws ImageError on any failure.
void write_jpeg_copy(const std::filesystem::path& src, const std::filesystem::path& dst, int box, int quality,
                     bool optimize, bool all_to_rgb);

// A profile picture in `format` ("jpeg", "png" or "gif"): upright, the centred square of the shorter
// edge, shrunk with Lanczos to max_side when larger; JPEG is RGB at quality 85. Throws ImageError.
std::string make_avatar(const std::string& bytes, const std::string& format, int max_side = 512);

// The image as an RGB JPEG (optimised), for formats browsers cannot show. Throws ImageError.
std::string to_jpeg(const std::string& bytes, int quality = 85);

}  // namespace zom::storage
