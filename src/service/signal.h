// Waiting for the stop signals on a task of its own.
#pragma once

#include <functional>

namespace service {

// Subscribes to SIGINT and SIGTERM, blocks until one arrives, logs it and
// calls callback once. The subscription is never dropped: later signals are
// absorbed here and ignored, so a second Ctrl-C during the stop cannot kill
// the process half-way. Does not return after the callback. subscribed, when
// given, runs once the signals are caught here, so a caller can wait for it
// before it starts to serve: a signal that finds the port open must not find
// the default action still in place.
[[noreturn]] void HandleSignals(const std::function<void()>& callback, const std::function<void()>& subscribed = {});

}  // namespace service
