// What the server writes itself rather than through the HTTP library: an
// answer's header and its Date field, and its own diagnostic lines.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "http/types.h"
#include "utils/log_gate.h"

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

// Every diagnostic of the server's is one that clients, or a flood of them,
// can cause as often as they like: each kind at most one line a second,
// ending in the count of its kind since the server started ("(57 TLS
// handshake errors since start)").
struct DiagnosticGates {
  utils::LogGate tlsHandshake;
  utils::LogGate handlerFailed;
  utils::LogGate accept;
  utils::LogGate servingThread;
};

template <class... Args>
void DiagnoseLimited(utils::LogGate& gate, std::string_view counted, fmt::format_string<Args...> format,
                     Args&&... args) {
  const auto count = gate.Take();
  if (!count) return;
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  fmt::format_to(std::back_inserter(text), " ({} {} since start)", *count, counted);
  WriteDiagnostic(text);
}

}  // namespace http::internal
