/*
 * Registers the program's options in one table on the heap, keeps pointers to the slots that a
 * parse fills, and copies those slots into a plain record. Parsing can end the process, so the
 * checks run only when the program goes on. They work on the copy: a refused URI is replaced in
 * the returned record while its slot keeps the text given.
 */
#include "config/options.h"

#include "cli/option_table.h"
#include "logger/logger.h"
#include "utils/uri.h"

namespace config {
namespace {

// Nothing configures a default target, so refusing a URI leaves none.
const std::string kDefaultScrapeUri;

}  // namespace

// The slots come from table_, so it must stay the first member declared. The comma expression
// gives the built-in help entry its letter between two registrations.
CommandLine::CommandLine()
    : table_(std::make_unique<cli::OptionTable>()),
      scrapeUri_(table_->Text("scrape_uri", "Scrape URI", std::nullopt, 's')),
      insecure_(table_->Bool("insecure", "Ignore server certificate if using https, Default: false.")),
      configPath_((table_->Short("help", 'h'), table_->Text("config", "Configuration file", kDefaultConfigPath, 'c'))),
      rateLimitInterval_(table_->Duration("rate_limit_interval", "rate limit interval", "1s")),
      rateLimitSize_(table_->Integer("rate_limit_size", "rate limit size", "100")),
      useRatelimit_(table_->Bool("use_ratelimit", "use rate limit")),
      enableDefaultPromReg_(table_->Bool("enable-default-prom-reg", "enable default prom reg")) {}

CommandLine::~CommandLine() = default;
// The table itself stays where it is on the heap, so the copied slot pointers remain valid in the
// new owner.
CommandLine::CommandLine(CommandLine&&) noexcept = default;
CommandLine& CommandLine::operator=(CommandLine&&) noexcept = default;

Options CommandLine::Values() const {
  return Options{*scrapeUri_,     *insecure_,     *configPath_,          *rateLimitInterval_,
                 *rateLimitSize_, *useRatelimit_, *enableDefaultPromReg_};
}

Options CommandLine::Parse(int argc, char** argv) {
  cli::Parse(*table_, argc, argv);
  Options options = Values();
  CheckOptions(options);
  return options;
}

void CheckOptions(Options& options) {
  if (!options.ScrapeUri.empty()) {
    if (auto st = utils::ValidateURI(options.ScrapeUri); !st.ok()) {
      logger::Warnf("Invalid scrape uri: {}", st.error().Text());
      logger::Warnf("Use default scrape uri: {}", kDefaultScrapeUri);
      options.ScrapeUri = kDefaultScrapeUri;
    }
  }
  if (options.Insecure) logger::Warn("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace config
