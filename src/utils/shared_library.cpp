/*
 * Turns null returns from dlopen and dlsym into Errors naming the library.
 */
#include "utils/shared_library.h"

#include <fmt/format.h>

namespace utils {

Result<void*> OpenLibrary(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror clears it, so the one result is kept.
    const char* why = ::dlerror();
    return Error(fmt::format("cannot load {}: {}", name, why != nullptr ? why : "unknown error"));
  }
  return handle;
}

Result<void*> FindSymbol(void* handle, std::string_view library, const char* symbol) {
  void* found = ::dlsym(handle, symbol);
  // A symbol whose address is null also counts as missing.
  if (found == nullptr) return Error(fmt::format("cannot load {}: {} not found", library, symbol));
  return found;
}

}  // namespace utils
