// The backend's side of the image functions: loads the image module (libvips behind a C interface)
// from the program's folder on first use and turns its result codes back into exceptions.
#include "services/storage/image_processing.h"

#include <memory>
#include <new>

#include "platform/shared_library.h"
#include "services/storage/image_module.h"

namespace zom::storage {

namespace fs = std::filesystem;

namespace {

#define ZOM_IMAGE_MODULE_FUNCTIONS(X)                 \
  X(abi_version, tessaryn_images_abi_version)         \
  X(start, tessaryn_images_start)                     \
  X(probe, tessaryn_images_probe)                     \
  X(reencode, tessaryn_images_reencode)               \
  X(write_jpeg_copy, tessaryn_images_write_jpeg_copy) \
  X(make_avatar, tessaryn_images_make_avatar)         \
  X(to_jpeg, tessaryn_images_to_jpeg)                 \
  X(free, tessaryn_images_free)

struct ImageModule {
  ZOM_SHARED_LIBRARY_TABLE(ZOM_IMAGE_MODULE_FUNCTIONS)
};

fs::path module_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : exe.parent_path()) / TESSARYN_IMAGES_MODULE;
}

// The module, loaded once per process; throws ImageError when it cannot be used. libvips keeps
// threads and caches for the life of the process, so the module is never unloaded.
const ImageModule& image_module() {
  static shared_library::Lazy<ImageModule> lib(module_path().string());
  const ImageModule* m = lib.get();
  if (!m) throw ImageError("Image support is not available: " + lib.failure());
  if (m->abi_version() != TESSARYN_IMAGES_ABI_VERSION)
    throw ImageError("Image support is not available: " + lib.file() + " does not match this program");
  return *m;
}

// Turns a result code and the module's message (taken over and freed here) into the matching exception.
void check(const ImageModule& m, int code, char* error) {
  std::unique_ptr<char, decltype(m.free)> owned(error, m.free);
  switch (code) {
    case TESSARYN_IMAGES_OK: return;
    case TESSARYN_IMAGES_NO_MEMORY: throw std::bad_alloc();
    case TESSARYN_IMAGES_TOO_LARGE: throw ImageTooLargeError(error ? error : "image is too large");
    default: throw ImageError(error ? error : "image processing failed");
  }
}

}  // namespace

void ensure_image_library() {
  const ImageModule& m = image_module();
  char* error = nullptr;
  int code = m.start(&error);
  check(m, code, error);
}

ImageSize probe_image(const std::string& bytes) {
  const ImageModule& m = image_module();
  ImageSize size;
  char* error = nullptr;
  int code = m.probe(bytes.data(), bytes.size(), &size.width, &size.height, &error);
  check(m, code, error);
  return size;
}

std::string reencode_image(const std::string& bytes, const std::string& ext, const std::string& category,
                           const ReencodeSettings& settings) {
  const ImageModule& m = image_module();
  char* out = nullptr;
  size_t out_len = 0;
  char* error = nullptr;
  int code = m.reencode(
      bytes.data(), bytes.size(), ext.c_str(), category.c_str(), settings.max_width ? &*settings.max_width : nullptr,
      settings.max_height ? &*settings.max_height : nullptr, settings.quality, &out, &out_len, &error);
  std::unique_ptr<char, decltype(m.free)> owned(out, m.free);
  check(m, code, error);
  return std::string(out, out_len);
}

void write_jpeg_copy(const fs::path& src, const fs::path& dst, int box, int quality, bool optimize, bool all_to_rgb) {
  const ImageModule& m = image_module();
  char* error = nullptr;
  int code = m.write_jpeg_copy(src.c_str(), dst.c_str(), box, quality, optimize, all_to_rgb, &error);
  check(m, code, error);
}

std::string make_avatar(const std::string& bytes, const std::string& format, int max_side) {
  const ImageModule& m = image_module();
  char* out = nullptr;
  size_t out_len = 0;
  char* error = nullptr;
  int code = m.make_avatar(bytes.data(), bytes.size(), format.c_str(), max_side, &out, &out_len, &error);
  std::unique_ptr<char, decltype(m.free)> owned(out, m.free);
  check(m, code, error);
  return std::string(out, out_len);
}

std::string to_jpeg(const std::string& bytes, int quality) {
  const ImageModule& m = image_module();
  char* out = nullptr;
  size_t out_len = 0;
  char* error = nullptr;
  int code = m.to_jpeg(bytes.data(), bytes.size(), quality, &out, &out_len, &error);
  std::unique_ptr<char, decltype(m.free)> owned(out, m.free);
  check(m, code, error);
  return std::string(out, out_len);
}

}  // namespace zom::storage
