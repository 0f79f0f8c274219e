// Name and text rules shared by descriptors, the registry's checks and the
// encoders.
#pragma once

#include <string>
#include <string_view>

namespace expose {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, and not starting with "__" (reserved for internal use).
bool IsValidLabelName(std::string_view name);
// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

}  // namespace expose
