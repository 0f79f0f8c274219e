// How a reading names the resolver's servers and links.
#include "resolver/resolver_state.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

namespace {

TEST(LinkLabel, EveryLinkByTheNameTheSystemGivesItOtherwiseItsIndex) {
  struct if_nameindex* all = ::if_nameindex();
  ASSERT_NE(all, nullptr);
  int highest = 0;
  // The array carries no length; an entry with index 0 ends it.
  for (const struct if_nameindex* i = all; i->if_index != 0; ++i) {
    EXPECT_EQ(resolver::LinkLabel(static_cast<int>(i->if_index)), i->if_name);
    highest = std::max(highest, static_cast<int>(i->if_index));
  }
  ::if_freenameindex(all);
  // highest + 1000 lies beyond each index listed above, and 0 and -1 are never the index of a
  // link, so the number itself must come back as text.
  for (int missing : {0, -1, highest + 1000}) EXPECT_EQ(resolver::LinkLabel(missing), std::to_string(missing));
}

TEST(FormatServer, TheResolversOwnNotation) {
  struct Case {
    resolver::DnsServer server;
    std::string want;
  };
  // A port of 0 and an empty name are left out, and the IPv6 address stands in brackets before its
  // port. Address bytes of the wrong length, 3 for IPv4 or 4 for IPv6, give an empty string.
  const Case cases[] = {
      {{AF_INET, {192, 0, 2, 1}, 0, "", 0}, "192.0.2.1"},
      {{AF_INET, {192, 0, 2, 1}, 5353, "", 0}, "192.0.2.1:5353"},
      {{AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 853, "dns.example", 0},
       "[2001:db8::1]:853#dns.example"},
      {{AF_INET, {192, 0, 2}, 0, "", 0}, ""},
      {{AF_INET6, {192, 0, 2, 1}, 0, "", 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver::FormatServer(c.server), c.want) << c.want;
}

}  // namespace
