// libcurl, loaded on first use (platform/shared_library.h): the one table of its functions, for the
// outbound HTTP client and the verification mail's SMTP delivery.
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/shared_library.h"

namespace zom::outbound {

#define ZOM_CURL_FUNCTIONS(X)            \
  X(global_init, curl_global_init)       \
  X(easy_init, curl_easy_init)           \
  X(easy_setopt, curl_easy_setopt)       \
  X(easy_perform, curl_easy_perform)     \
  X(easy_getinfo, curl_easy_getinfo)     \
  X(easy_strerror, curl_easy_strerror)   \
  X(easy_cleanup, curl_easy_cleanup)     \
  X(slist_append, curl_slist_append)     \
  X(slist_free_all, curl_slist_free_all) \
  X(url, curl_url)                       \
  X(url_set, curl_url_set)               \
  X(url_get, curl_url_get)               \
  X(url_cleanup, curl_url_cleanup)       \
  X(free, curl_free)

struct CurlLibrary {
  ZOM_SHARED_LIBRARY_TABLE(ZOM_CURL_FUNCTIONS)
};

// libcurl, its global set-up done, or nullptr when it cannot be loaded (curl_failure() says why).
const CurlLibrary* curl_library();
std::string curl_failure();

}  // namespace zom::outbound
