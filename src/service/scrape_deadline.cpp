/*
 * Turns the scraper's timeout header into a time budget: the value is trimmed, parsed, checked and
 * capped before the margin comes off.
 */
#include "service/scrape_deadline.h"

#include <algorithm>
#include <cmath>

#include "utils/number.h"

namespace service {
namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The header's timeout, when it is a usable one.
std::optional<std::chrono::nanoseconds> headerTimeout(std::string_view value) {
  auto seconds = utils::ParseFloat(trimBlanks(value));
  if (!seconds || std::isnan(*seconds) || *seconds <= 0) return std::nullopt;
  // Capped before the cast, since infinity or 1e300 would overflow the nanosecond count.
  const double capped = std::min(*seconds, std::chrono::duration<double>(kMaxScrapeTimeout).count());
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(capped));
  // A value such as 1e-10 passes the check above but truncates to 0 ns.
  if (timeout <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return timeout;
}

}  // namespace

std::chrono::nanoseconds ScrapeBudget(std::optional<std::string_view> header, std::chrono::nanoseconds fallback) {
  if (!header) return fallback;
  auto timeout = headerTimeout(*header);
  if (!timeout) return fallback;
  // 10 s leaves 9.5 s; 1 s gives up 250 ms and leaves 750 ms.
  return *timeout - std::min<std::chrono::nanoseconds>(kScrapeMargin, *timeout / 4);
}

}  // namespace service
