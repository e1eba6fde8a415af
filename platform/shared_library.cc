#include "shared_library.h"

#include <dlfcn.h>

namespace zom::shared_library {

std::string open(const std::string& file, const std::vector<Function>& functions) {
  // RTLD_LOCAL: the library's symbols stay out of the global scope, so that nothing else binds to
  // them by accident. Never closed (see the header).
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return "cannot load " + file + (why ? std::string(" (") + why + ")" : "");
  }
  for (const Function& f : functions) {
    ::dlerror();
    *f.slot = ::dlsym(handle, f.name);
    if (!*f.slot) return file + " has no function " + f.name;
  }
  return "";
}

}  // namespace zom::shared_library
