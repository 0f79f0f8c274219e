// The options of the scrape target: scrape_uri and insecure.
#pragma once

#include <string>

#include "cli/option_table.h"

namespace config {

struct OptionSlots {
  const std::string* scrapeUri = nullptr;
  const bool* insecure = nullptr;
};

// Appends scrape_uri (short letter s) and insecure to table.
OptionSlots RegisterOptions(cli::OptionTable& table);
// The same for the process-wide table; the accessors below read these slots.
void RegisterOptions();

// The scrape URI in effect: the parsed value, or the default once
// CheckOptions has refused it.
const std::string& ScrapeUriOption();
bool InsecureOption();

// After parsing: warns about an invalid scrape URI (which is then replaced
// by the default, an empty text) and about insecure mode.
void CheckOptions();

}  // namespace config
