// C interface of the PDF text module (libtessaryn_pdf.so, Poppler's C++ library behind it), which the
// backend loads on first use: the fallback text extractor when the pdftotext program is missing.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// File name of the module; it lives in the folder of the program that loads it.
#define TESSARYN_PDF_MODULE "libtessaryn_pdf.so"
// Changes whenever a function below changes; the loader refuses a module of another version.
#define TESSARYN_PDF_ABI_VERSION 1

enum {
  TESSARYN_PDF_OK = 0,
  TESSARYN_PDF_ERROR = 1,  // not readable as a PDF, encrypted, bad arguments
  TESSARYN_PDF_NO_MEMORY = 2,
};

int tessaryn_pdf_abi_version(void);

// The text of every page of the PDF file at `path` (UTF-8; an empty text for a page without any),
// pages joined with "\n\n". On success *text (free it with tessaryn_pdf_free) holds *text_len bytes
// and *pages the page count; on failure *error (free it likewise) holds the reason.
int tessaryn_pdf_extract_text(const char* path, char** text, size_t* text_len, int* pages, char** error);

// Frees a text or message handed out by this module.
void tessaryn_pdf_free(void* p);

#ifdef __cplusplus
}
#endif
