// What every family of the resolver's series does the same way: the scrape a
// collect of its own stands for, and sending one gauge sample.
#pragma once

#include <string>
#include <vector>

#include "expose/model.h"
#include "resolver/source.h"

namespace families {

// A scrape for one collect alone: it ends at the gather's deadline and
// shares its reading with nothing.
resolver::Scrape ScrapeOf(const expose::Sink& sink);

// Sends the gauge sample of desc with labelValues and value. A sample the
// metrics model refuses is logged at error and left out: a scrape never
// fails because of one.
void SendGauge(expose::Sink& sink, const expose::DescPtr& desc, const std::vector<std::string>& labelValues,
               double value);

}  // namespace families
