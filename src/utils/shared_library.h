// Libraries opened at run time instead of linked, so that a process that
// never needs one does not map it. Every such library is opened the same way
// and reports a failure in the same words, which name the library.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "utils/result.h"

namespace utils {

// Opens name (a name for the loader's search, or a path) with every symbol
// bound now and kept local: the library binds to its own dependencies and
// never lends its symbols to anything loaded later. The error is "cannot load
// <name>: <the loader's reason>".
Result<void*> OpenLibrary(const std::string& name);

// The address of a symbol of the opened library. The error is "cannot load
// <library>: <symbol> not found".
Result<void*> FindSymbol(void* handle, std::string_view library, const char* symbol);

// Sets slot to the library's function of that name, typed as slot is.
template <class Fn>
Status ResolveSymbol(void* handle, std::string_view library, const char* symbol, Fn& slot) {
  static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>);
  auto found = FindSymbol(handle, library, symbol);
  if (!found) return found.error();
  slot = reinterpret_cast<Fn>(*found);  // NOLINT: dlsym's documented use
  return {};
}

// Fills a library's table of functions one call at a time and keeps the
// first symbol that is missing; after it, nothing more is looked up.
class SymbolResolver {
 public:
  SymbolResolver(void* handle, std::string_view library) : handle_(handle), library_(library) {}

  template <class Fn>
  void operator()(Fn& slot, const char* symbol) {
    if (outcome_.ok()) outcome_ = ResolveSymbol(handle_, library_, symbol, slot);
  }
  const Status& Outcome() const { return outcome_; }

 private:
  void* handle_;
  std::string_view library_;
  Status outcome_;
};

// One library's table of calls (a record of function pointers), opened and
// resolved at the first Load, once; later Loads return the same outcome,
// from any thread. The error names the library or its first missing symbol.
// Closes the library when destroyed: a loader whose calls may still run on
// other threads at exit is never destroyed.
template <class Calls>
class LibraryLoader {
 public:
  // Fills the table, one resolver call per entry.
  using Resolve = void (*)(SymbolResolver& resolve, Calls& calls);
  // Told the error once, when the load fails.
  using OnFailure = void (*)(const Error& error);

  LibraryLoader(std::string library, Resolve resolve, OnFailure onFailure = nullptr)
      : library_(std::move(library)), resolve_(resolve), onFailure_(onFailure) {}
  ~LibraryLoader() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

  Result<const Calls*> Load() {
    std::call_once(once_, [this] {
      loaded_ = open();
      if (!loaded_ && onFailure_ != nullptr) onFailure_(loaded_.error());
    });
    return loaded_;
  }

 private:
  Result<const Calls*> open() {
    auto handle = OpenLibrary(library_);
    if (!handle) return handle.error();
    handle_ = *handle;
    SymbolResolver resolver(handle_, library_);
    resolve_(resolver, calls_);
    if (!resolver.Outcome()) return resolver.Outcome().error();
    return &calls_;
  }

  const std::string library_;
  const Resolve resolve_;
  const OnFailure onFailure_;
  std::once_flag once_;
  void* handle_ = nullptr;
  Calls calls_{};
  Result<const Calls*> loaded_{Error("not loaded yet")};
};

}  // namespace utils
