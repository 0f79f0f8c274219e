// When a piece of work has to be done by. Whatever waits on the world outside
// the process (a child, the bus, a peer) stops waiting then.
#pragma once

#include <chrono>

namespace utils {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

}  // namespace utils
