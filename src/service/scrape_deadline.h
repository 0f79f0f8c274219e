// How long one scrape may take. Prometheus says how long it waits for an
// answer; the scrape's work has to end a little before that, so the answer
// still reaches it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace service {

// The request header in which Prometheus sends its scrape timeout, in
// seconds ("10", "9.5").
inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// Without the header: what a scrape may take. Prometheus's own default
// scrape timeout.
inline constexpr std::chrono::seconds kDefaultScrapeTimeout{10};

// Kept back from the scraper's timeout for writing, compressing and sending
// the answer: half a second, or a quarter of a timeout shorter than two
// seconds.
inline constexpr std::chrono::milliseconds kScrapeMargin{500};

// A header value above this counts as this: it only keeps a bogus value
// from lifting the bound, and is longer than any scrape interval in use.
inline constexpr std::chrono::hours kMaxScrapeTimeout{1};

// The time a scrape may take from its arrival: the header's timeout less the
// margin, or fallback as it is when there is no usable header (the scraper's
// own timeout is then unknown). header: the value of the timeout header, if
// the request had one; a value that is not a positive number of seconds
// (blanks around it allowed) counts as absent.
std::chrono::nanoseconds ScrapeBudget(std::optional<std::string_view> header, std::chrono::nanoseconds fallback);

}  // namespace service
