// What one reading of systemd-resolved over the bus holds: the nine
// statistics and the resolver's settings and servers, globally and per link.
// Every field a resolver may lack (an older one does not offer every
// property) is optional; a missing property leaves its series out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace resolver {

// Statistic name, exactly as cut from the tool's line, to its value.
using Stats = std::unordered_map<std::string, double>;

// A DNS server as the resolver names it.
struct DnsServer {
  int family = 0;                     // AF_INET or AF_INET6
  std::vector<std::uint8_t> address;  // 4 or 16 bytes
  std::uint16_t port = 0;             // 0: the protocol's own
  std::string name;                   // the server's name for DNS-over-TLS; may be empty
  int ifindex = 0;                    // in the manager's lists: the link it is reached through, or 0
};

// The server in the resolver's own notation: 192.0.2.1, 192.0.2.1:5353,
// [2001:db8::1]:853#dns.example. Empty for an address that is not a whole
// IPv4 or IPv6 address.
std::string FormatServer(const DnsServer& server);

// Whether two entries name the same address (port and name aside).
bool SameAddress(const DnsServer& a, const DnsServer& b);

// Whether the address is a loopback one as the resolver counts them:
// 127.0.0.0/8 or ::1 (::ffff:127.0.0.1 is not).
bool IsLoopback(const DnsServer& server);

// The link's name as this process's network namespace knows the index, or
// the index in decimal when it knows no such link.
std::string LinkLabel(int ifindex);

// Modes are the resolver's own words ("yes", "allow-downgrade", ...).
struct LinkState {
  int ifindex = 0;
  std::string name;                               // LinkLabel(ifindex), unique within one reading
  std::optional<std::vector<DnsServer>> servers;  // configured on the link
  // The server the link uses now; the property read but naming no server
  // leaves it empty (currentRead true).
  std::optional<DnsServer> current;
  bool currentRead = false;
  std::optional<bool> defaultRoute;
  std::optional<bool> dnssecSupported;
  std::optional<std::string> dnssec;
  std::optional<std::string> dnsOverTls;
};

struct ResolverState {
  std::optional<std::string> dnssec;
  std::optional<std::string> dnsOverTls;
  std::optional<std::string> llmnr;
  std::optional<std::string> multicastDns;
  std::optional<std::string> stubListener;
  std::optional<std::string> resolvConfMode;
  std::optional<bool> dnssecSupported;
  // Configured globally.
  std::optional<std::vector<DnsServer>> servers;
  std::optional<DnsServer> current;  // the global scope's server in use
  bool currentRead = false;
  std::vector<LinkState> links;  // in the order the resolver listed them
};

// One scrape's reading over the bus.
struct BusReading {
  Stats stats;
  // All nine statistics arrived.
  bool complete = false;
  // Nothing is known of the state when the manager could not be read.
  std::optional<ResolverState> state;
};

}  // namespace resolver
