/*
 * Binds the zstd calls to the generic library loader: one function looks up every pointer by its
 * exported name, another logs a failure, and the loader's constructor hands both to its base.
 */
#include "expose/zstd_library.h"

#include <utility>

#include "logger/logger.h"

namespace expose {
namespace {

void resolveZstd(utils::SymbolResolver& resolve, ZstdLibrary& calls) {
  resolve(calls.createCCtx, "ZSTD_createCCtx");
  resolve(calls.freeCCtx, "ZSTD_freeCCtx");
  resolve(calls.setParameter, "ZSTD_CCtx_setParameter");
  resolve(calls.compressStream2, "ZSTD_compressStream2");
  resolve(calls.isError, "ZSTD_isError");
  resolve(calls.getErrorName, "ZSTD_getErrorName");
}

void logFailure(const utils::Error& error) {
  logger::Warnf("Cannot compress with zstd, answers asked for in zstd go out in another encoding: {}", error.Text());
}

}  // namespace

ZstdLoader::ZstdLoader(std::string library) : LibraryLoader(std::move(library), resolveZstd, logFailure) {}

ZstdLoader& ProcessZstd() {
  // A static local is initialised once, even when several threads make the first call together.
  static ZstdLoader& loader = *new ZstdLoader();  // NOLINT(cppcoreguidelines-owning-memory)
  return loader;
}

}  // namespace expose
