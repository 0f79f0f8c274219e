// The listen address text: "host:port", where an empty host means every
// interface and an IPv6 literal is written in brackets ("[::1]:9063").
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace http {

struct HostPort {
  std::string host;  // without brackets; empty for every interface
  unsigned short port = 0;
};

// Errors read "listen tcp: address <address>: <reason>".
utils::Result<HostPort> SplitListenAddress(std::string_view address);

}  // namespace http
