#include "expose/zstd_library.h"

#include <dlfcn.h>

#include <utility>

#include "logger/logger.h"
#include "utils/shared_library.h"

namespace expose {

ZstdLoader::ZstdLoader(std::string library) : library_(std::move(library)) {}

ZstdLoader::~ZstdLoader() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

utils::Result<const ZstdLibrary*> ZstdLoader::Load() {
  std::call_once(once_, [this] {
    loaded_ = open();
    if (!loaded_) {
      logger::Warnf("Cannot compress with zstd, answers asked for in zstd go out in another encoding: {}",
                    loaded_.error().Text());
    }
  });
  return loaded_;
}

utils::Result<const ZstdLibrary*> ZstdLoader::open() {
  auto handle = utils::OpenLibrary(library_);
  if (!handle) return handle.error();
  handle_ = *handle;
  utils::SymbolResolver resolve(handle_, library_);
  resolve(calls_.createCCtx, "ZSTD_createCCtx");
  resolve(calls_.freeCCtx, "ZSTD_freeCCtx");
  resolve(calls_.setParameter, "ZSTD_CCtx_setParameter");
  resolve(calls_.compressStream2, "ZSTD_compressStream2");
  resolve(calls_.isError, "ZSTD_isError");
  resolve(calls_.getErrorName, "ZSTD_getErrorName");
  if (!resolve.Outcome()) return resolve.Outcome().error();
  return &calls_;
}

ZstdLoader& ProcessZstd() {
  static ZstdLoader& loader = *new ZstdLoader();  // NOLINT(cppcoreguidelines-owning-memory)
  return loader;
}

}  // namespace expose
