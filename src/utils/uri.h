// Checks a text meant as the address of a scrape target.
#pragma once

#include <string_view>

#include "utils/result.h"

namespace utils {

// The text must be a request URI (an absolute URI, or an absolute path
// starting with "/") whose scheme, compared in lower case, is http or https.
// Errors: "invalid URI format: <parse error>" or "unsupported scheme: <scheme>"
// (the scheme is empty for an absolute path).
Status ValidateURI(std::string_view text);

}  // namespace utils
