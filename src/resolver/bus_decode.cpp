/*
 * Decodes the resolver's D-Bus replies into statistics, manager state and link records.
 * forEachProperty walks a property dictionary and hands each name and type to a callback, which
 * either runs one of the read helpers or returns 0 to skip the value. The helpers return 1 or a
 * negative errno and fill their target only after the whole value was read. DecodeManager reports
 * problems as texts and keeps what it read before a failure, while DecodeLink just returns false.
 * KeepGlobalServers combines the results of both, and LinkNodes finds the link objects in an
 * introspection document.
 */
#include "resolver/bus_decode.h"

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "utils/fd.h"

namespace resolver {
namespace {

// A property that is a struct of unsigned 64-bit counters; its members become
// the statistics named here, in order.
struct StatProperty {
  const char* name;
  const char* members;  // the struct's member signature
  // Slots beyond the length of members stay null and are not read. Four is also the size of the
  // value buffer in readCounters, so a longer struct needs both enlarged.
  std::array<const char*, 4> stats;
};

constexpr std::array<StatProperty, 3> kStatProperties = {{
    {"TransactionStatistics", "tt", {"Current Transactions", "Total Transactions"}},
    {"CacheStatistics", "ttt", {"Current Cache Size", "Cache Hits", "Cache Misses"}},
    {"DNSSECStatistics", "tttt", {"Secure", "Insecure", "Bogus", "Indeterminate"}},
}};
// The sum of the table's members, 2 + 3 + 4. It must follow any change to the table, or
// DecodeManager's complete flag goes wrong.
constexpr std::size_t kStatCount = 9;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The loopback link's index, in every network namespace.
constexpr int kLoopbackIndex = 1;

// Turns "nothing there" (0) into a failure; keeps errors and successes.
int need(int r) { return r == 0 ? -EBADMSG : r; }

// Calls onValue(name, signature) for each entry of the a{sv} dictionary at
// the message's position, with the entry's variant next to read. onValue
// returns 1 when it read the variant, 0 to have it skipped, or a negative
// errno that ends the walk.
template <class OnValue>
int forEachProperty(const SdBusLibrary& sd, sd_bus_message* m, OnValue&& onValue) {
  int r = need(sd.messageEnterContainer(m, SD_BUS_TYPE_ARRAY, "{sv}"));
  if (r < 0) return r;
  // Not wrapped in need: here 0 is the normal end of the array. Inside an entry, 0 means that an
  // expected part is absent, which is an error.
  while ((r = sd.messageEnterContainer(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    if ((r = need(sd.messageReadBasic(m, SD_BUS_TYPE_STRING, &key))) < 0) return r;
    char type = 0;
    const char* contents = nullptr;
    // For a variant, contents is the type of the value inside, such as "s" or "(tt)". The callback
    // can thus choose a reader, or decline, before anything of the value is consumed.
    if ((r = need(sd.messagePeekType(m, &type, &contents))) < 0) return r;
    r = onValue(std::string_view(key), std::string_view(contents != nullptr ? contents : ""));
    if (r < 0) return r;
    // The value has to be consumed either way, because sd-bus refuses to leave a container that is
    // not read to its end.
    if (r == 0 && (r = sd.messageSkip(m, "v")) < 0) return r;
    if ((r = sd.messageExitContainer(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd.messageExitContainer(m);
}

int readString(const SdBusLibrary& sd, sd_bus_message* m, std::optional<std::string>& out) {
  // Each step runs only while r is positive, so the first failure falls through to the return with
  // its errno intact. The other readers chain their calls the same way.
  int r = need(sd.messageEnterContainer(m, SD_BUS_TYPE_VARIANT, "s"));
  const char* s = nullptr;
  if (r > 0) r = need(sd.messageReadBasic(m, SD_BUS_TYPE_STRING, &s));
  if (r > 0) r = sd.messageExitContainer(m);
  if (r < 0) return r;
  // Copies the text, since s points into the message.
  out = s;
  return 1;
}

int readBool(const SdBusLibrary& sd, sd_bus_message* m, std::optional<bool>& out) {
  int r = need(sd.messageEnterContainer(m, SD_BUS_TYPE_VARIANT, "b"));
  // sd-bus stores a boolean through an int pointer, so a bool here would be overrun.
  int b = 0;
  if (r > 0) r = need(sd.messageReadBasic(m, SD_BUS_TYPE_BOOLEAN, &b));
  if (r > 0) r = sd.messageExitContainer(m);
  if (r < 0) return r;
  out = b != 0;
  return 1;
}

int readCounters(const SdBusLibrary& sd, sd_bus_message* m, const StatProperty& p, Stats& stats) {
  // The variant is entered with the struct's full type and the struct with its members only: for
  // "ttt" that is "(ttt)", then "ttt".
  const std::string structSig = fmt::format("({})", p.members);
  int r = need(sd.messageEnterContainer(m, SD_BUS_TYPE_VARIANT, structSig.c_str()));
  if (r > 0) r = need(sd.messageEnterContainer(m, SD_BUS_TYPE_STRUCT, p.members));
  const std::size_t n = std::strlen(p.members);
  std::array<std::uint64_t, 4> values{};
  for (std::size_t i = 0; i < n && r > 0; ++i) r = need(sd.messageReadBasic(m, SD_BUS_TYPE_UINT64, &values[i]));
  if (r > 0) r = sd.messageExitContainer(m);
  if (r >= 0) r = sd.messageExitContainer(m);
  if (r < 0) return r;
  // Only a fully read property counts, so a malformed reply adds nothing.
  for (std::size_t i = 0; i < n; ++i) stats.insert_or_assign(p.stats[i], static_cast<double>(values[i]));
  return 1;
}

// How a server entry is laid out: the manager's entries start with the link
// index, the extended ones end with port and name.
struct ServerShape {
  bool ifindex;
  bool extended;
  // The manager's plain entry is "iiay" (index, family, address bytes) and a link's extended one
  // is "iayqs" (family, address bytes, port, name). readServer must read the fields in this order.
  std::string members() const { return std::string(ifindex ? "i" : "") + "iay" + (extended ? "qs" : ""); }
  std::string single() const { return "(" + members() + ")"; }
  std::string list() const { return "a(" + members() + ")"; }
};

// One server struct; 0 at the end of an enclosing array.
int readServer(const SdBusLibrary& sd, sd_bus_message* m, const ServerShape& shape, DnsServer& out) {
  const std::string members = shape.members();
  int r = sd.messageEnterContainer(m, SD_BUS_TYPE_STRUCT, members.c_str());
  // Passes 0 on so that readServers can see the end of its list. Once inside the struct, a 0 is a
  // failure.
  if (r <= 0) return r;
  std::int32_t ifindex = 0;
  std::int32_t family = 0;
  const void* bytes = nullptr;
  std::size_t size = 0;
  std::uint16_t port = 0;
  const char* name = nullptr;
  if (shape.ifindex) r = need(sd.messageReadBasic(m, SD_BUS_TYPE_INT32, &ifindex));
  if (r > 0) r = need(sd.messageReadBasic(m, SD_BUS_TYPE_INT32, &family));
  if (r > 0) r = need(sd.messageReadArray(m, SD_BUS_TYPE_BYTE, &bytes, &size));
  if (r > 0 && shape.extended) {
    r = need(sd.messageReadBasic(m, SD_BUS_TYPE_UINT16, &port));
    if (r > 0) r = need(sd.messageReadBasic(m, SD_BUS_TYPE_STRING, &name));
  }
  if (r > 0) r = sd.messageExitContainer(m);
  if (r < 0) return r;
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  // Copies the address and name out of the message. A null bytes pointer yields an empty address;
  // the fields this shape lacks stay 0 or empty.
  out = DnsServer{family, std::vector<std::uint8_t>(b, b + (b != nullptr ? size : 0)), port,
                  name != nullptr ? name : "", ifindex};
  return 1;
}

int readServers(const SdBusLibrary& sd, sd_bus_message* m, const ServerShape& shape,
                std::optional<std::vector<DnsServer>>& out) {
  const std::string list = shape.list();
  const std::string single = shape.single();
  int r = need(sd.messageEnterContainer(m, SD_BUS_TYPE_VARIANT, list.c_str()));
  if (r > 0) r = need(sd.messageEnterContainer(m, SD_BUS_TYPE_ARRAY, single.c_str()));
  std::vector<DnsServer> servers;
  while (r > 0) {
    DnsServer s;
    r = readServer(sd, m, shape, s);
    if (r > 0) servers.push_back(std::move(s));
  }
  // The loop ends with 0 after the last entry, so success is tested with >= 0 here. An error
  // leaves out untouched, without the servers read so far; an empty list is stored as an empty
  // vector, distinct from a property that was not read.
  if (r >= 0) r = sd.messageExitContainer(m);
  if (r >= 0) r = sd.messageExitContainer(m);
  if (r < 0) return r;
  out = std::move(servers);
  return 1;
}

// A current server; the resolver names "none" with family 0.
int readCurrent(const SdBusLibrary& sd, sd_bus_message* m, const ServerShape& shape,
                std::optional<std::optional<DnsServer>>& out) {
  const std::string single = shape.single();
  int r = need(sd.messageEnterContainer(m, SD_BUS_TYPE_VARIANT, single.c_str()));
  DnsServer s;
  if (r > 0) r = need(readServer(sd, m, shape, s));
  if (r > 0) r = sd.messageExitContainer(m);
  if (r < 0) return r;
  // Both branches have the type optional<DnsServer>, so "none" is stored as a set outer optional
  // with an empty inner one. Assigning a bare nullopt to out would clear the outer one and look
  // like a property never read.
  out = s.family == 0 ? std::nullopt : std::optional<DnsServer>(std::move(s));
  return 1;
}

// The properties manager and link objects share, read the same way. The
// extended server lists carry port and name and win over the plain ones.
struct Common {
  std::optional<std::vector<DnsServer>> dns, dnsEx;
  std::optional<std::optional<DnsServer>> current, currentEx;
  std::optional<bool> dnssecSupported;
  std::optional<std::string> dnssec, dnsOverTls;

  // Matches on name and type together. A known name with an unexpected type returns 0, so it is
  // skipped and its field stays unset instead of ending the walk. manager selects entries with a
  // leading link index.
  int read(const SdBusLibrary& sd, sd_bus_message* m, std::string_view name, std::string_view sig, bool manager) {
    const ServerShape plain{manager, false};
    const ServerShape ex{manager, true};
    if (name == "DNS" && sig == plain.list()) return readServers(sd, m, plain, dns);
    if (name == "DNSEx" && sig == ex.list()) return readServers(sd, m, ex, dnsEx);
    if (name == "CurrentDNSServer" && sig == plain.single()) return readCurrent(sd, m, plain, current);
    if (name == "CurrentDNSServerEx" && sig == ex.single()) return readCurrent(sd, m, ex, currentEx);
    if (name == "DNSSECSupported" && sig == "b") return readBool(sd, m, dnssecSupported);
    if (name == "DNSSEC" && sig == "s") return readString(sd, m, dnssec);
    if (name == "DNSOverTLS" && sig == "s") return readString(sd, m, dnsOverTls);
    return 0;
  }
  // The test is whether the extended list was read, not whether it has entries: an empty extended
  // list still wins over a filled plain one.
  std::optional<std::vector<DnsServer>> servers() const { return dnsEx ? dnsEx : dns; }
  const std::optional<std::optional<DnsServer>>& currentServer() const { return currentEx ? currentEx : current; }
};

}  // namespace

// Expects m positioned at the dictionary. reading.state is replaced even after a failure, with
// whatever was read up to then.
void DecodeManager(const SdBusLibrary& sd, sd_bus_message* m, BusReading& reading, std::vector<std::string>& errors) {
  ResolverState state;
  Common common;
  std::string statFailure;
  std::array<bool, kStatProperties.size()> seen{};
  int r = forEachProperty(sd, m, [&](std::string_view name, std::string_view sig) -> int {
    for (std::size_t i = 0; i < kStatProperties.size(); ++i) {
      const StatProperty& p = kStatProperties[i];
      if (name != p.name) continue;
      // Set before the type check, so a property of the wrong type gets one error and is not also
      // reported as absent.
      seen[i] = true;
      if (sig != fmt::format("({})", p.members)) {
        errors.push_back(fmt::format("unexpected value of {}: type {}, not ({})", p.name, sig, p.members));
        return 0;
      }
      int rr = readCounters(sd, m, p, reading.stats);
      // Remembers which counter property ended the walk, so the error below can name it.
      if (rr < 0) statFailure = p.name;
      return rr;
    }
    if (sig == "s") {
      const std::pair<const char*, std::optional<std::string>*> settings[] = {
          {"LLMNR", &state.llmnr},
          {"MulticastDNS", &state.multicastDns},
          {"DNSStubListener", &state.stubListener},
          {"ResolvConfMode", &state.resolvConfMode},
      };
      for (const auto& [n, field] : settings) {
        if (name == n) return readString(sd, m, *field);
      }
    }
    return common.read(sd, m, name, sig, true);
  });
  // After a failed walk the absent properties are not listed, since the walk may have stopped
  // before reaching them.
  if (r < 0) {
    errors.push_back(statFailure.empty()
                         ? fmt::format("cannot read the resolver's properties: {}", utils::ErrnoDescription(-r))
                         : fmt::format("unexpected value of {}: {}", statFailure, utils::ErrnoDescription(-r)));
  } else {
    // As a resolver older or newer than these properties might answer.
    for (std::size_t i = 0; i < kStatProperties.size(); ++i) {
      if (!seen[i]) errors.push_back(fmt::format("the resolver reports no {}", kStatProperties[i].name));
    }
  }
  // Counts distinct names, so a repeated property adds nothing. Nothing here clears reading.stats:
  // entries left from an earlier use would count too.
  reading.complete = reading.stats.size() == kStatCount;

  state.dnssec = common.dnssec;
  state.dnsOverTls = common.dnsOverTls;
  state.dnssecSupported = common.dnssecSupported;
  state.servers = common.servers();
  // True when the property was read, even if it says "none". currentRead keeps that case apart
  // from a property that was not there, as current is empty in both.
  if (const auto& current = common.currentServer()) {
    state.current = *current;
    state.currentRead = true;
  }
  reading.state = std::move(state);
}

// link.ifindex is not set here, and server entries get index 0 because a link's own lists carry
// none. On false, defaultRoute may already be filled in; the other fields are untouched.
bool DecodeLink(const SdBusLibrary& sd, sd_bus_message* m, LinkState& link) {
  Common common;
  int r = forEachProperty(sd, m, [&](std::string_view name, std::string_view sig) -> int {
    if (name == "DefaultRoute" && sig == "b") return readBool(sd, m, link.defaultRoute);
    return common.read(sd, m, name, sig, false);
  });
  if (r < 0) return false;
  link.servers = common.servers();
  if (const auto& current = common.currentServer()) {
    link.current = *current;
    link.currentRead = true;
  }
  link.dnssecSupported = common.dnssecSupported;
  link.dnssec = common.dnssec;
  link.dnsOverTls = common.dnsOverTls;
  return true;
}

// Removes from the manager's list the servers that belong to links. If address X is listed under
// index 0 and under index 2, and link 2 lists X once, only the entry under 2 goes. Each link's
// ifindex must be set beforehand.
void KeepGlobalServers(ResolverState& state, const std::vector<LinkState>& links) {
  if (!state.servers) return;
  std::vector<DnsServer>& all = *state.servers;
  for (const auto& link : links) {
    if (!link.servers) continue;
    for (const auto& own : *link.servers) {
      auto listedAs = [&own](int ifindex) {
        return [&own, ifindex](const DnsServer& s) {
          return s.ifindex == ifindex && SameAddress(s, own) && s.port == own.port && s.name == own.name;
        };
      };
      // One entry per server the link lists: the same address may also be
      // configured globally. The manager lists the global servers first and
      // the links' after them, so the link's own entry is the last that
      // matches.
      auto it = std::find_if(all.rbegin(), all.rend(), listedAs(link.ifindex));
      // Fallback for a link's loopback address that the manager lists under the loopback interface
      // instead. The link's own index is tried first.
      if (it == all.rend() && IsLoopback(own)) it = std::find_if(all.rbegin(), all.rend(), listedAs(kLoopbackIndex));
      // A reverse iterator's base() is one element past the one it refers to, so the step forward
      // is needed to erase the match itself. With three entries and a match on the last, it.base()
      // is the end and next(it).base() is index 2.
      if (it != all.rend()) all.erase(std::next(it).base());
    }
  }
}

// Scans for the literal opening text and does not parse XML, so a node without a name, or with its
// attribute written differently, is passed over. An unclosed quote ends the scan.
std::vector<LinkNode> LinkNodes(std::string_view doc) {
  std::vector<LinkNode> out;
  constexpr std::string_view kOpen = "<node name=\"";
  for (std::size_t at = doc.find(kOpen); at != std::string_view::npos; at = doc.find(kOpen, at)) {
    at += kOpen.size();
    const std::size_t end = doc.find('"', at);
    if (end == std::string_view::npos) break;
    const std::string_view node = doc.substr(at, end - at);
    at = end;
    // The bus spells a path element that is not a plain identifier with
    // "_xx" escapes: link 2 is "_32".
    std::string decoded;
    bool ok = !node.empty();
    for (std::size_t i = 0; ok && i < node.size(); ++i) {
      if (node[i] != '_') {
        decoded += node[i];
        continue;
      }
      // An escape needs two more characters, so "_3" rejects the node. For "_32", 3 * 16 + 2 is
      // 50, the character '2'; "_312" decodes to "12", as the second digit is plain.
      const int high = i + 2 < node.size() ? hexDigit(node[i + 1]) : -1;
      const int low = i + 2 < node.size() ? hexDigit(node[i + 2]) : -1;
      ok = high >= 0 && low >= 0;
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Nine digits at most keep the number within a 32-bit int, so stoi cannot throw. Nodes whose
    // names are not plain numbers are dropped.
    if (!ok || decoded.empty() || decoded.size() > 9 ||
        !std::all_of(decoded.begin(), decoded.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const int ifindex = std::stoi(decoded);
    // Keeps the name in its escaped spelling beside the decoded index. Index 0 is left out.
    if (ifindex > 0) out.push_back({ifindex, std::string(node)});
  }
  return out;
}

}  // namespace resolver
