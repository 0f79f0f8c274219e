#include "config/options.h"

#include "logger/logger.h"
#include "utils/uri.h"

namespace config {
namespace {

// Nothing configures a default target, so refusing a URI leaves none.
const std::string kDefaultScrapeUri;

OptionSlots slots;
const std::string* effectiveScrapeUri = nullptr;

}  // namespace

OptionSlots RegisterOptions(cli::OptionTable& table) {
  OptionSlots s;
  s.scrapeUri = table.Text("scrape_uri", "Scrape URI", std::nullopt, 's');
  s.insecure = table.Bool("insecure", "Ignore server certificate if using https, Default: false.");
  return s;
}

void RegisterOptions() {
  slots = RegisterOptions(cli::Options());
  effectiveScrapeUri = slots.scrapeUri;
}

const std::string& ScrapeUriOption() { return effectiveScrapeUri ? *effectiveScrapeUri : kDefaultScrapeUri; }

bool InsecureOption() { return slots.insecure != nullptr && *slots.insecure; }

void CheckOptions() {
  const std::string& uri = ScrapeUriOption();
  if (!uri.empty()) {
    if (auto st = utils::ValidateURI(uri); !st.ok()) {
      logger::Warnf("Invalid scrape uri: {}", st.error().Text());
      logger::Warnf("Use default scrape uri: {}", kDefaultScrapeUri);
      effectiveScrapeUri = &kDefaultScrapeUri;
    }
  }
  if (InsecureOption()) logger::Warn("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace config
