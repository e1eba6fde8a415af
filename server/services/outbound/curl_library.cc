/*
 * Loads libcurl on the first call and hands out its function table, running curl's global set-up
 * exactly once before a caller receives the table; a failed load gives nullptr, explained by
 * curl_failure().
 */
#include "services/outbound/curl_library.h"

#include <mutex>

namespace zom::outbound {

namespace {

shared_library::Lazy<CurlLibrary>& lazy() {
  static shared_library::Lazy<CurlLibrary> lib(ZOM_CURL_FILE);
  return lib;
}

}  // namespace

const CurlLibrary* curl_library() {
  const CurlLibrary* lib = lazy().get();
  static std::once_flag once;
  if (lib) std::call_once(once, [lib] { lib->global_init(CURL_GLOBAL_DEFAULT); });
  return lib;
}

std::string curl_failure() { return "The HTTP and mail client is not available: " + lazy().failure(); }

}  // namespace zom::outbound
