// The C side of a module the backend loads on first use (the image and PDF modules): texts handed out
// in memory the caller frees through the module, and every C++ failure turned into the module's result
// code and a message, so that nothing C++ crosses the boundary. Header only: a module links nothing of
// the platform library.
#pragma once

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace zom::module_boundary {

// A failure that carries the module's own result code and the message the caller gets.
struct Failure {
  int code;
  std::string message;
};

// The result codes of one module.
struct Codes {
  int ok;
  int error;
  int no_memory;
};

// A copy of `s` with a closing NUL, in memory from malloc (the module's free function releases it);
// throws std::bad_alloc.
inline char* copy_out(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Runs `body` and answers codes.ok, or why it failed: a Failure's code, codes.no_memory when memory ran
// out, else codes.error. The message (a Failure's, an exception's what(), else `fallback`) goes to
// *error when `error` is given; none when memory ran out. *error is null on success.
template <class Body>
int guarded(char** error, const Codes& codes, const char* fallback, Body&& body) {
  if (error) *error = nullptr;
  int code = codes.error;
  std::string message;
  try {
    body();
    return codes.ok;
  } catch (const Failure& f) {
    code = f.code;
    message = f.message;
  } catch (const std::bad_alloc&) {
    return codes.no_memory;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = fallback;
  }
  if (error) {
    try {
      *error = copy_out(message);
    } catch (const std::bad_alloc&) {
      return codes.no_memory;
    }
  }
  return code;
}

}  // namespace zom::module_boundary
