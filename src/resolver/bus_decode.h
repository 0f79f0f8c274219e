// Decoding the resolver's replies: Properties.GetAll of the manager and of a
// link object, and the introspection of the folder holding the link objects.
// A property that is absent or has another type than expected is left out,
// as an older or newer resolver may do; only the statistics' own troubles
// are errors, since they are what a scrape exists to report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "resolver/resolver_state.h"
#include "resolver/sd_bus_library.h"

namespace resolver {

// The manager's properties into reading: the statistics under the tool's
// names (complete when all nine arrived) and the global state. Appends to
// errors what kept a statistic out.
void DecodeManager(const SdBusLibrary& sd, sd_bus_message* m, BusReading& reading, std::vector<std::string>& errors);

// A link object's properties into link (its index is the caller's).
// Returns false when the reply is not a property dictionary at all.
bool DecodeLink(const SdBusLibrary& sd, sd_bus_message* m, LinkState& link);

// The manager lists every server, each link's as well as the global ones,
// globals first. It gives a link's server the link's index, except that a
// loopback address (127.0.0.0/8, ::1) gets the loopback's index whatever link
// it is configured on (systemd 252 and 257 alike); a global server reached
// through one link (a link-local address with its interface) gets that
// link's index too. Takes out of state.servers what a link of links lists as
// its own, leaving the global servers.
void KeepGlobalServers(ResolverState& state, const std::vector<LinkState>& links);

// A link object as the folder's introspection lists it.
struct LinkNode {
  int ifindex = 0;
  std::string node;  // the object's last path element, as the bus spells it
};

// The child nodes of an introspection document that name a link index.
std::vector<LinkNode> LinkNodes(std::string_view introspection);

}  // namespace resolver
