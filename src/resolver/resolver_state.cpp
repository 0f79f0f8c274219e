/*
 * Turns server addresses and link indexes into text, and compares addresses by family and bytes.
 * Where the byte count does not fit the family, FormatServer gives an empty string and IsLoopback
 * false. LinkLabel falls back to the number itself when no name is found.
 */
#include "resolver/resolver_state.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "utils/fd.h"

namespace resolver {

std::string FormatServer(const DnsServer& server) {
  char text[INET6_ADDRSTRLEN] = {};
  const bool v4 = server.family == AF_INET && server.address.size() == 4;
  const bool v6 = server.family == AF_INET6 && server.address.size() == 16;
  // inet_ntop reads 4 or 16 bytes going by the family alone, so the size must match first.
  if ((!v4 && !v6) || ::inet_ntop(server.family, server.address.data(), text, sizeof text) == nullptr) return {};
  std::string out = text;
  // The brackets keep the port apart from the address's own colons: ::1 with port 53 gives
  // [::1]:53.
  if (server.port != 0) out = (v6 ? "[" + out + "]" : out) + ":" + std::to_string(server.port);
  if (!server.name.empty()) out += "#" + server.name;
  return out;
}

bool SameAddress(const DnsServer& a, const DnsServer& b) { return a.family == b.family && a.address == b.address; }

bool IsLoopback(const DnsServer& server) {
  if (server.family == AF_INET && server.address.size() == 4) return server.address[0] == 127;
  if (server.family != AF_INET6 || server.address.size() != 16) return false;
  // Only ::1 passes: fifteen zero bytes, then a 1.
  for (std::size_t i = 0; i + 1 < server.address.size(); ++i) {
    if (server.address[i] != 0) return false;
  }
  return server.address.back() == 1;
}

std::string LinkLabel(int ifindex) {
  // The C library's own lookup opens and closes a socket for each name: one
  // kept for the process serves every link of every scrape.
  static const utils::Fd kNames(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (ifindex > 0) {
    ifreq request{};
    request.ifr_ifindex = ifindex;
    if (kNames && ::ioctl(kNames.Get(), SIOCGIFNAME, &request) == 0) {
      return std::string(request.ifr_name, ::strnlen(request.ifr_name, sizeof request.ifr_name));
    }
    char name[IF_NAMESIZE] = {};
    // Tried only when the socket could not be opened; a failed ioctl goes straight to the number.
    if (!kNames && ::if_indextoname(static_cast<unsigned>(ifindex), name) != nullptr) return name;
  }
  return std::to_string(ifindex);
}

}  // namespace resolver
