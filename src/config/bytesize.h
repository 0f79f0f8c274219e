// Byte-size texts such as "10MB", "512KiB" or "1,5 g": a decimal number with
// an optional unit in powers of 1000 or of 1024.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace config {

// Returns the count of bytes, cut toward zero. Units are matched without
// regard to case after trimming white space; "," in the number is dropped.
utils::Result<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace config
