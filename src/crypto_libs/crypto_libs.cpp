#include "crypto_libs/crypto_libs.h"

#include <crypt.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "crypto_libs/calls.h"
#include "utils/shared_library.h"

namespace crypto_libs {
namespace {

// The libraries' functions, by the names the program calls them by.
struct Calls {
#define TARVIK_CRYPTO_SLOT(lib, ret, name, params, args) decltype(&::name) name = nullptr;
  TARVIK_CRYPTO_CALLS(TARVIK_CRYPTO_SLOT)
#undef TARVIK_CRYPTO_SLOT
};

Calls calls;
// Set, once every slot is filled, by the one thread that loads; the calls
// read it without a lock.
std::atomic<const Calls*> ready{nullptr};

utils::Status open() {
  // Never closed: calls may be running on other threads until the end.
  void* handles[std::size(kLibraryNames)] = {};
  for (int lib : {Crypto, Ssl, Crypt}) {
    auto handle = utils::OpenLibrary(kLibraryNames[lib]);
    if (!handle) return handle.error();
    handles[lib] = *handle;
  }
#define TARVIK_CRYPTO_RESOLVE(lib, ret, name, params, args) \
  if (auto st = utils::ResolveSymbol(handles[lib], kLibraryNames[lib], #name, calls.name); !st) return st;
  TARVIK_CRYPTO_CALLS(TARVIK_CRYPTO_RESOLVE)
#undef TARVIK_CRYPTO_RESOLVE
  ready.store(&calls, std::memory_order_release);
  return {};
}

[[noreturn, gnu::cold, gnu::noinline]] void fail(const char* caller, const utils::Error& error) {
  std::fprintf(stderr, "cannot call %s: %s\n", caller, error.Text().c_str());
  std::fflush(stderr);
  std::abort();
}

// Taken only by calls made before the libraries are loaded; after that
// every call is one load and an indirect jump.
[[gnu::noinline]] const Calls& loadFor(const char* caller) {
  if (auto st = Load(); !st) fail(caller, st.error());
  return calls;
}

inline const Calls& table(const char* caller) {
  const Calls* t = ready.load(std::memory_order_acquire);
  if (t == nullptr) [[unlikely]]
    return loadFor(caller);
  return *t;
}

}  // namespace

utils::Status Load() {
  // Never destroyed: calls made while the process exits still need it.
  static const auto& loaded = *new utils::Status(open());  // NOLINT(cppcoreguidelines-owning-memory)
  return loaded;
}

}  // namespace crypto_libs

// The definitions the program's calls bind to. The library's header declared
// each one just above, so a signature that differs from the library's does
// not compile. Hidden: the executable must not export them, or a library
// would bind its own calls to them.
#define TARVIK_CRYPTO_FORWARD(lib, ret, name, params, args) \
  extern "C" [[gnu::visibility("hidden")]] ret name params { return crypto_libs::table(#name).name args; }
TARVIK_CRYPTO_CALLS(TARVIK_CRYPTO_FORWARD)
#undef TARVIK_CRYPTO_FORWARD
