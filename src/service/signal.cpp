/*
 * Waits for signals on an event loop private to the calling thread, so delivery does not depend on
 * another loop running.
 */
#include "service/signal.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "logger/logger.h"
#include "utils/text.h"

namespace service {

void HandleSignals(const std::function<void()>& callback, const std::function<void()>& subscribed) {
  boost::asio::io_context ioc(1);
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  bool handled = false;
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec,
                                                                            int signo) {
    // The flag is set before the callback runs, so the callback gets one call at most.
    if (!ec && !handled) {
      handled = true;
      logger::Infof("service received signal: {}", utils::SignalName(signo));
      callback();
    }
    // Waiting again after each delivery keeps work pending, so run goes on blocking.
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  if (subscribed) subscribed();
  for (;;) {
    ioc.run();
    ioc.restart();
  }
}

}  // namespace service
