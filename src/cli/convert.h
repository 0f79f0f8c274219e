// Conversion of option value texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace cli {

// A decimal floating-point text (optional sign, digits with an optional
// point, optional exponent), cut toward zero: 99.9 gives 99, -0.5 gives 0,
// 1e3 gives 1000. Anything else, including hexadecimal, infinities and
// not-a-number, fails with `parsing "TEXT": invalid syntax`; a value beyond
// the signed 64-bit range fails with `parsing "TEXT": value out of range`.
utils::Result<std::int64_t> ParseInteger(std::string_view text);

}  // namespace cli
