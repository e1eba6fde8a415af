#include "services/pdf/pdf_library.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

#include "services/pdf/pdf_module.h"

namespace zom::pdf {

namespace fs = std::filesystem;

namespace {

struct PdfModule {
  decltype(&tessaryn_pdf_extract_text) extract = nullptr;
  decltype(&tessaryn_pdf_free) free = nullptr;
  std::string failure;  // why the module cannot be used; empty once it loaded
};

PdfModule load_module(const fs::path& path) {
  PdfModule m;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    m.failure = "The fallback PDF library is not available: cannot load " + path.string() +
                (why ? std::string(" (") + why + ")" : "");
    return m;
  }
  auto version = reinterpret_cast<decltype(&tessaryn_pdf_abi_version)>(::dlsym(handle, "tessaryn_pdf_abi_version"));
  m.extract = reinterpret_cast<decltype(m.extract)>(::dlsym(handle, "tessaryn_pdf_extract_text"));
  m.free = reinterpret_cast<decltype(m.free)>(::dlsym(handle, "tessaryn_pdf_free"));
  if (!version || !m.extract || !m.free || version() != TESSARYN_PDF_ABI_VERSION)
    m.failure = "The fallback PDF library is not available: " + path.string() + " does not match this program";
  return m;
}

// One module per path, loaded on first use.
const PdfModule& module_at(const fs::path& path) {
  static std::mutex mu;
  static std::map<fs::path, std::unique_ptr<PdfModule>> loaded;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = loaded[path];
  if (!slot) slot = std::make_unique<PdfModule>(load_module(path));
  return *slot;
}

}  // namespace

fs::path default_module_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : exe.parent_path()) / TESSARYN_PDF_MODULE;
}

PdfTextResult extract_text(const fs::path& pdf, const fs::path& module) {
  PdfTextResult result;
  const PdfModule& m = module_at(module);
  if (!m.failure.empty()) {
    result.error = m.failure;
    result.module_missing = true;
    return result;
  }
  char* text = nullptr;
  char* error = nullptr;
  size_t len = 0;
  int pages = 0;
  int code = m.extract(pdf.c_str(), &text, &len, &pages, &error);
  std::unique_ptr<char, decltype(m.free)> owned_text(text, m.free), owned_error(error, m.free);
  if (code == TESSARYN_PDF_OK) {
    result.value = PdfText{std::string(text, len), pages};
  } else if (code == TESSARYN_PDF_NO_MEMORY) {
    result.error = "The PDF library ran out of memory";
  } else {
    result.error = error ? error : "PDF text extraction failed";
  }
  return result;
}

}  // namespace zom::pdf
