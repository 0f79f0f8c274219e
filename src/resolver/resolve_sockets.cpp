/*
 * Picks the socket folder, with a non-empty environment variable overriding the default.
 */
#include "resolver/resolve_sockets.h"

#include <cstdlib>

namespace resolver {

std::string ResolveDir() {
  const char* dir = std::getenv("TARVIK_RESOLVE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : kResolveDir;
}

}  // namespace resolver
