/*
 * Cuts a listen address into host and port without looking the host up. The bracketed and the
 * plain form each find their own cut, then share the checks for stray brackets and colons and the
 * decimal parse of the port.
 */
#include "http/address.h"

#include <fmt/format.h>

namespace http {

namespace {

utils::Error AddressError(std::string_view address, std::string_view reason) {
  return utils::Error(fmt::format("listen tcp: address {}: {}", address, reason));
}

}  // namespace

utils::Result<HostPort> SplitListenAddress(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (close + 1 == address.size() || address[close + 1] != ':') {
      return AddressError(address, "missing port in address");
    }
    // For "[::1]:9063" close is 4, so the host is "::1" and the port starts at 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return AddressError(address, "missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // An IPv6 literal without brackets ends here: "::1" is cut at its last colon, leaving ":" as
    // the host.
    if (host.find(':') != std::string_view::npos) return AddressError(address, "too many colons in address");
  }
  if (host.find('[') != std::string_view::npos) return AddressError(address, "unexpected '[' in address");
  if (host.find(']') != std::string_view::npos) return AddressError(address, "unexpected ']' in address");
  if (port.find(':') != std::string_view::npos) return AddressError(address, "too many colons in address");

  // An empty port asks for any free port, as 0 does.
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return AddressError(address, "invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value is at most 65535 before a step and 655359 after it, and
    // cannot wrap however long the port.
    if (value > 65535) return AddressError(address, "invalid port");
  }
  return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

}  // namespace http
