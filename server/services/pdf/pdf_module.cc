// The PDF text module: Poppler's C++ library behind a C interface, so the backend maps Poppler only
// once a PDF needs it, and runs without it when the module or the library is missing.
#include "services/pdf/pdf_module.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/module_boundary.h"

#define TESSARYN_PDF_EXPORT __attribute__((visibility("default")))

namespace {

using zom::module_boundary::copy_out;

constexpr zom::module_boundary::Codes kCodes{TESSARYN_PDF_OK, TESSARYN_PDF_ERROR, TESSARYN_PDF_NO_MEMORY};

// Poppler writes its complaints about damaged files to standard error; they are dropped.
void quiet(const std::string&, void*) {}

std::string page_text(const poppler::page* page) {
  if (!page) return "";
  poppler::byte_array bytes = page->text().to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

extern "C" {

TESSARYN_PDF_EXPORT int tessaryn_pdf_abi_version(void) { return TESSARYN_PDF_ABI_VERSION; }

TESSARYN_PDF_EXPORT int tessaryn_pdf_extract_text(const char* path, char** text, size_t* text_len, int* pages,
                                                  char** error) {
  if (text) *text = nullptr;
  return zom::module_boundary::guarded(error, kCodes, "PDF text extraction failed", [&] {
    if (!path || !text || !text_len || !pages) throw std::invalid_argument("bad arguments");
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(quiet, nullptr); });
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) throw std::runtime_error("Poppler could not read the file as a PDF");
    if (doc->is_locked()) throw std::runtime_error("The PDF is encrypted");
    int count = doc->pages();
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i) out += "\n\n";
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      out += page_text(page.get());
    }
    *text = copy_out(out);
    *text_len = out.size();
    *pages = count;
  });
}

TESSARYN_PDF_EXPORT void tessaryn_pdf_free(void* p) { std::free(p); }

}  // extern "C"
