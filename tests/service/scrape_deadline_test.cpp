#include "service/scrape_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ScrapeBudget, HeaderLessTheMarginOrTheFallback) {
  struct Case {
    std::optional<std::string> header;
    nanoseconds want;
  };
  const nanoseconds fallback = 10s;
  const Case cases[] = {
      // Prometheus's own forms: half a second kept back from two seconds up,
      // a quarter below that.
      {"10", 9500ms},
      {"9.5", 9s},
      {"2", 1500ms},
      {"1", 750ms},
      {"0.2", 150ms},
      {"120", 119500ms},
      {" 3 ", 2500ms},
      {"\t3", 2500ms},
      {"1e1", 9500ms},
      // Beyond the cap, infinity included: the cap less the margin.
      {"86400", 3600s - 500ms},
      {"inf", 3600s - 500ms},
      // Nothing usable: the fallback as it is, with no margin.
      {std::nullopt, fallback},
      {"", fallback},
      {"0", fallback},
      {"-5", fallback},
      {"nan", fallback},
      {"10s", fallback},
      {"ten", fallback},
      {"1e400", fallback},
      {"1e-300", fallback},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(service::ScrapeBudget(header, fallback), c.want) << (c.header ? "\"" + *c.header + "\"" : "no header");
  }
  EXPECT_EQ(service::ScrapeBudget(std::nullopt, 1s), 1s) << "the fallback is the caller's";
}

}  // namespace
