// Duration text: an optional sign and one or more number-and-unit pairs
// (1s, 500ms, 1h30m, 1.5h, -2m), and the conventional way of printing one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

// Units: ns, us (also µs and μs), ms, s, m, h. "0" alone, signed or not, is
// zero; every other number needs a unit. The total must fit a signed 64-bit
// count of nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Hours, minutes and seconds with a fraction as needed (1h0m0s, 1m30s, 1.5s);
// below one second the largest fitting sub-second unit (500ms, 1µs, 100ns);
// zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace utils
