/*
 * Turns one bus reading into gauges about the resolver's state, global and per link. The table in
 * NewStateFamilies joins a name, help text and label names to an emit function, and each row
 * becomes one StateFamily. Its Collect gets the reading from the source and calls the emit
 * function when there is one, so those functions take the reading by reference and test just the
 * optional parts inside it. An emit function must give its label values in the order its row names
 * them.
 */
#include "families/state_families.h"

#include <algorithm>
#include <string>

#include "families/family.h"

namespace families {
namespace {

using resolver::BusReading;
using resolver::DnsServer;
using resolver::FormatServer;
using resolver::LinkState;
using resolver::ResolverState;
using resolver::SameAddress;

double flag(bool b) { return b ? 1 : 0; }

// A reading that is not complete gives 0. With no reading at all Collect does not come here, and
// the series is absent instead of 0.
void up(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  SendGauge(sink, desc, {}, flag(r.complete));
}

void settings(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  if (!r.state) return;
  const ResolverState& s = *r.state;
  // The order here is the order of the label values, and must match the label names in the
  // settings_info row.
  const std::optional<std::string>* fields[] = {&s.dnssec,       &s.dnsOverTls,   &s.llmnr,
                                                &s.multicastDns, &s.stubListener, &s.resolvConfMode};
  // A setting the resolver does not report is an empty label, which
  // Prometheus treats as no label at all.
  if (std::none_of(std::begin(fields), std::end(fields), [](const auto* f) { return f->has_value(); })) return;
  std::vector<std::string> values;
  // Pushes six values whatever is known: if llmnr alone is reported, as "yes", they are "", "",
  // "yes", "", "", "".
  for (const auto* f : fields) values.push_back(f->value_or(""));
  SendGauge(sink, desc, values, 1);
}

void dnssecSupported(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  // Tests first that the state was read, then that it holds the value; a reported false is sent as
  // 0.
  if (r.state && r.state->dnssecSupported) SendGauge(sink, desc, {}, flag(*r.state->dnssecSupported));
}

void servers(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  // A list that was read and is empty gives 0, while a list that was not read gives no series.
  if (r.state && r.state->servers) SendGauge(sink, desc, {}, static_cast<double>(r.state->servers->size()));
}

void currentServer(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  if (!r.state || !r.state->current) return;
  // An empty text would leave the series without its one label value, so nothing is sent.
  if (auto text = FormatServer(*r.state->current); !text.empty()) SendGauge(sink, desc, {text}, 1);
}

// The global scope falls back to the fallback servers only when no server is
// configured; a current server that is not a configured one is a fallback.
void fallbackInUse(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  // Without both readings a 0 would claim that no fallback is in use when that is not known.
  if (!r.state || !r.state->currentRead || !r.state->servers) return;
  const auto& s = *r.state;
  // No current server gives 0. With A and B configured, a current B gives 0 and a current C gives
  // 1. An empty configured list makes none_of true, so then a current server gives 1.
  const bool fallback = s.current && std::none_of(s.servers->begin(), s.servers->end(),
                                                  [&](const DnsServer& c) { return SameAddress(c, *s.current); });
  SendGauge(sink, desc, {}, flag(fallback));
}

// Calls perLink for the links in order, or not at all when the state was not read, so the callers
// test just the link's own fields.
template <class PerLink>
void eachLink(const BusReading& r, PerLink&& perLink) {
  if (!r.state) return;
  for (const auto& link : r.state->links) perLink(link);
}

void linkSettings(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  eachLink(r, [&](const LinkState& l) {
    // One known mode is enough to send the series; the other becomes an empty label.
    if (l.dnssec || l.dnsOverTls) SendGauge(sink, desc, {l.name, l.dnssec.value_or(""), l.dnsOverTls.value_or("")}, 1);
  });
}

void linkDnssecSupported(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  eachLink(r, [&](const LinkState& l) {
    if (l.dnssecSupported) SendGauge(sink, desc, {l.name}, flag(*l.dnssecSupported));
  });
}

void linkServers(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  eachLink(r, [&](const LinkState& l) {
    // As for the global count, an empty list that was read is sent as 0.
    if (l.servers) SendGauge(sink, desc, {l.name}, static_cast<double>(l.servers->size()));
  });
}

void linkDefaultRoute(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  eachLink(r, [&](const LinkState& l) {
    if (l.defaultRoute) SendGauge(sink, desc, {l.name}, flag(*l.defaultRoute));
  });
}

void linkCurrentServer(const expose::DescPtr& desc, const BusReading& r, expose::Sink& sink) {
  eachLink(r, [&](const LinkState& l) {
    // Returns from the lambda, not from the walk: the next link is still visited.
    if (!l.current) return;
    if (auto text = FormatServer(*l.current); !text.empty()) SendGauge(sink, desc, {l.name, text}, 1);
  });
}

// One row of the table in NewStateFamilies.
struct FamilySpec {
  const char* name;  // after the prefix
  const char* help;
  std::vector<std::string> labels;
  StateFamily::Emit emit;
};

}  // namespace

void StateFamily::Collect(expose::Sink& sink) const {
  resolver::Scrape scrape = ScrapeOf(sink);
  Collect(sink, scrape);
}

void StateFamily::Collect(expose::Sink& sink, resolver::Scrape& scrape) const {
  if (const BusReading* reading = source_->Reading(scrape)) emit_(desc_, *reading, sink);
}

std::vector<std::shared_ptr<const StateFamily>> NewStateFamilies(
    const std::shared_ptr<const resolver::StatsSource>& source) {
  // The order of the rows is the order of the returned families, and so the order in which
  // ResolverFamilies collects them.
  const FamilySpec specs[] = {
      {"up", "1 when this scrape read all nine statistics from systemd-resolved over the bus, else 0", {}, up},
      {"settings_info",
       "systemd-resolved's global settings as labels",
       {"dnssec", "dns_over_tls", "llmnr", "multicast_dns", "dns_stub_listener", "resolv_conf_mode"},
       settings},
      {"dnssec_supported",
       "1 when DNSSEC is on and every server in use supports it, globally and on every link",
       {},
       dnssecSupported},
      {"dns_servers", "DNS servers configured globally", {}, servers},
      {"current_dns_server_info", "the global DNS server in use", {"server"}, currentServer},
      {"fallback_dns_server_in_use",
       "1 when the global DNS server in use is a fallback server, not a configured one",
       {},
       fallbackInUse},
      {"link_settings_info",
       "a link's DNSSEC and DNS-over-TLS modes in effect",
       {"link", "dnssec", "dns_over_tls"},
       linkSettings},
      {"link_dnssec_supported",
       "1 when DNSSEC is on for the link and its server supports it",
       {"link"},
       linkDnssecSupported},
      {"link_dns_servers", "DNS servers configured on the link", {"link"}, linkServers},
      {"link_default_route", "1 when the link is used for names no routing domain claims", {"link"}, linkDefaultRoute},
      {"link_current_dns_server_info", "the link's DNS server in use", {"link", "server"}, linkCurrentServer},
  };
  std::vector<std::shared_ptr<const StateFamily>> families;
  for (const auto& spec : specs) {
    families.push_back(std::make_shared<StateFamily>(
        expose::NewDesc(std::string(kStatePrefix) + spec.name, spec.help, spec.labels), source, spec.emit));
  }
  return families;
}

}  // namespace families
