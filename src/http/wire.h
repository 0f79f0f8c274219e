// What the server writes itself rather than through the HTTP library: an
// answer's header and its Date field, and its own diagnostic lines.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "http/types.h"

namespace http::internal {

// The Date field's text for now, made anew only when the second changes:
// every answer carries one, and formatting it is a large part of a small
// answer's cost.
const std::string& HttpDate();

// Appends an answer's header as it goes on the wire: the status line, the
// fields in their order, the empty line. The same bytes the HTTP library
// writes, without its buffer sequence machinery, which costs more than the
// system call on a small answer.
void AppendHeader(const Response& res, std::string& out);

// The server's own diagnostics go to standard error, one dated line each.
void WriteDiagnostic(std::string_view text);

template <class... Args>
void Diagnose(fmt::format_string<Args...> format, Args&&... args) {
  WriteDiagnostic(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace http::internal
