// Error values for failed system calls, in the form "open /var/log/x.log:
// permission denied": operation, subject, and the system's reason with its
// first letter in lower case.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace logger {

inline utils::Error SysError(std::string_view op, std::string_view subject, int err) {
  const char* desc = strerrordesc_np(err);
  std::string reason = desc != nullptr ? desc : fmt::format("errno {}", err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return utils::Error(fmt::format("{} {}: {}", op, subject, reason), err);
}

}  // namespace logger
