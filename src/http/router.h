// A path router: exact patterns, prefix patterns ending in "/" (longest wins),
// optional host-qualified patterns, path cleaning answered with 301, and 400
// for a "*" target. Methods play no part in matching.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.h"
#include "utils/result.h"

namespace http {

// Collapses repeated slashes and resolves "." and ".." segments; keeps a
// trailing slash. An empty path becomes "/".
std::string CleanPath(std::string_view path);

class Router {
 public:
  // Refuses an empty pattern and a second registration of the same pattern.
  utils::Status Handle(std::string pattern, Handler handler);
  void Serve(const Request& req, Reply reply) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  bool exists(std::string_view pattern) const;
  // Exact patterns win; otherwise the longest prefix pattern ending in "/".
  const Route* find(std::string_view key, bool hostQualified) const;
  // Host-qualified patterns are tried first, then the plain paths.
  const Route* match(std::string_view host, std::string_view path) const;
  // True when path is not routed itself but path + "/" is a pattern.
  bool needsSlash(std::string_view host, std::string_view path) const;

  std::vector<Route> routes_;
  bool hostPatterns_ = false;
};

// The handler that answers every request through the router; null for a null
// router, which a server answers 404 throughout.
Handler RouterHandler(std::shared_ptr<const Router> router);

}  // namespace http
