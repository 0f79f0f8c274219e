// libzstd is opened at run time, on the first answer compressed with zstd.
// Only clients that ask for zstd need it (Prometheus asks for gzip), and
// linking it mapped about 90 kB of it into every process.
#pragma once

#include <zstd.h>

#include <string>

#include "utils/shared_library.h"

namespace expose {

// The calls the zstd compressor makes, resolved from the library.
struct ZstdLibrary {
  decltype(&::ZSTD_createCCtx) createCCtx;
  decltype(&::ZSTD_freeCCtx) freeCCtx;
  decltype(&::ZSTD_CCtx_setParameter) setParameter;
  decltype(&::ZSTD_compressStream2) compressStream2;
  decltype(&::ZSTD_isError) isError;
  decltype(&::ZSTD_getErrorName) getErrorName;
};

// The library's name as the dynamic loader looks it up.
inline constexpr const char* kZstdLibraryName = "libzstd.so.1";

// Opens the library named (a name for the loader's search, or a path) at the
// first Load and resolves every call, once (utils::LibraryLoader). A failure
// is logged once, when it happens: it lasts for the loader's life, so one
// line tells the operator all there is, where a line per answer would only
// repeat it.
class ZstdLoader : public utils::LibraryLoader<ZstdLibrary> {
 public:
  explicit ZstdLoader(std::string library = kZstdLibraryName);
};

// The process's loader of kZstdLibraryName. Never destroyed: an answer may be
// compressing on a scrape worker while the process exits.
ZstdLoader& ProcessZstd();

}  // namespace expose
