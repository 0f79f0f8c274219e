// Waiting for the stop signals on a task of its own.
#pragma once

#include <functional>
#include <string>

namespace utils {

// The conventional description of a signal ("interrupt", "terminated").
std::string SignalDescription(int signo);

// Subscribes to SIGINT and SIGTERM, blocks until one arrives, logs it and
// calls callback once. The subscription is never dropped: later signals are
// absorbed here and ignored, so a second Ctrl-C during the stop cannot kill
// the process half-way. Does not return after the callback.
[[noreturn]] void HandleSignals(const std::function<void()>& callback);

}  // namespace utils
