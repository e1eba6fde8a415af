// The backend's side of the image functions: loads the image module (libvips behind a C interface)
// from the program's folder on first use and turns its result codes back into exceptions.
#include "services/storage/image_processing.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <new>

#include "services/storage/image_module.h"

namespace zom::storage {

namespace fs = std::filesystem;

namespace {

struct ImageModule {
  decltype(&tessaryn_images_start) start = nullptr;
  decltype(&tessaryn_images_probe) probe = nullptr;
  decltype(&tessaryn_images_reencode) reencode = nullptr;
  decltype(&tessaryn_images_write_jpeg_copy) write_jpeg_copy = nullptr;
  decltype(&tessaryn_images_make_avatar) make_avatar = nullptr;
  decltype(&tessaryn_images_to_jpeg) to_jpeg = nullptr;
  decltype(&tessaryn_images_free) free = nullptr;
  std::string failure;  // why the module cannot be used; empty once it loaded
};

ImageModule load_module() {
  ImageModule m;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path path = (ec ? fs::current_path() : exe.parent_path()) / TESSARYN_IMAGES_MODULE;
  // Never unloaded: libvips keeps threads and caches for the life of the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    m.failure =
        "Image support is not available: cannot load " + path.string() + (why ? std::string(" (") + why + ")" : "");
    return m;
  }
  auto symbol = [&](const char* name) { return ::dlsym(handle, name); };
  auto version = reinterpret_cast<decltype(&tessaryn_images_abi_version)>(symbol("tessaryn_images_abi_version"));
  m.start = reinterpret_cast<decltype(m.start)>(symbol("tessaryn_images_start"));
  m.probe = reinterpret_cast<decltype(m.probe)>(symbol("tessaryn_images_probe"));
  m.reencode = reinterpret_cast<decltype(m.reencode)>(symbol("tessaryn_images_reencode"));
  m.write_jpeg_copy = reinterpret_cast<decltype(m.write_jpeg_copy)>(symbol("tessaryn_images_write_jpeg_copy"));
  m.make_avatar = reinterpret_cast<decltype(m.make_avatar)>(symbol("tessaryn_images_make_avatar"));
  m.to_jpeg = reinterpret_cast<decltype(m.to_jpeg)>(symbol("tessaryn_images_to_jpeg"));
  m.free = reinterpret_cast<decltype(m.free)>(symbol("tessaryn_images_free"));
  if (!version || !m.start || !m.probe || !m.reencode || !m.write_jpeg_copy || !m.make_avatar || !m.to_jpeg ||
      !m.free || version() != TESSARYN_IMAGES_ABI_VERSION)
    m.failure = "Image support is not available: " + path.string() + " does not match this program";
  return m;
}

// The module, loaded once per process; throws ImageError when it cannot be used.
const ImageModule& image_module() {
  static ImageModule module;
  static std::once_flag once;
  std::call_once(once, [] { module = load_module(); });
  if (!module.failure.empty()) throw ImageError(module.failure);
  return module;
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
