#include "http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "http/listener.h"
#include "http/session.h"
#include "http/wire.h"

namespace http {

namespace asio = boost::asio;

bool IsServerClosed(const utils::Error& err) { return err.kind == utils::ErrorKind::ServerClosed; }

namespace {
utils::Error ServerClosed() { return utils::Error(utils::ErrorKind::ServerClosed, std::string(kErrServerClosed)); }
}  // namespace

// The I/O context and its threads, the parts that serve on them, and the
// lifecycle: listening, serving, shut down.
struct Server::Impl {
  Impl(std::string address, Handler handler, ServerOptions options)
      : ioc(std::max(options.ioThreads, 1)),
        ioThreads(std::max(options.ioThreads, 1)),
        context{std::move(handler), std::move(options.tls), std::move(options.headers), options.bounds},
        table(context.bounds),
        listener(ioc, std::move(address), options.listenFd, context, table) {}
  ~Impl();

  utils::Status Listen();
  utils::Status Serve();
  utils::Status Start();
  // Starts the I/O threads: an error when not even one would start.
  utils::Status StartThreads();
  utils::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Declared first so that it is destroyed last: sockets and timers below
  // need it while they are torn down.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  const int ioThreads;
  internal::SessionContext context;
  internal::SessionTable table;
  internal::Listener listener;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool listening = false;
  bool serving = false;
  bool stopped = false;  // the listener has stopped: no new connection arrives
  std::vector<std::thread> threads;
};

Server::Impl::~Impl() {
  {
    std::lock_guard lock(context.gate->mu);
    context.gate->open = false;
  }
  {
    std::lock_guard lock(mu);
    context.closing = true;
  }
  cv.notify_all();
  work.reset();
  ioc.stop();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  listener.Close();
  // Sessions still held by handlers outlive the table; the rest go now,
  // while the I/O context their sockets belong to is still there.
  table.Clear();
}

utils::Status Server::Impl::Listen() {
  std::lock_guard lock(mu);
  if (context.closing) return ServerClosed();
  if (listening) return utils::Error("http: server is already listening");
  if (auto st = listener.Open(); !st) return st;
  listening = true;
  return {};
}

utils::Status Server::Impl::Serve() {
  if (auto st = Start(); !st) return st;
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return context.closing.load(); });
  return ServerClosed();
}

utils::Status Server::Impl::Start() {
  std::unique_lock lock(mu);
  if (context.closing) return ServerClosed();
  if (!listening) return utils::Error("http: server is not listening");
  if (serving) return utils::Error("http: server is already serving");
  serving = true;
  work.emplace(ioc.get_executor());
  listener.Run();
  if (auto st = StartThreads(); !st) {
    serving = false;
    work.reset();
    return st;
  }
  return {};
}

utils::Status Server::Impl::StartThreads() {
  try {
    for (int i = 0; i < ioThreads; ++i) {
      threads.emplace_back([this] {
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            internal::DiagnoseLimited(context.gates.servingThread, "serving thread errors", "http: serving thread: {}",
                                      e.what());
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    // Fewer threads than asked for still serve.
    if (threads.empty()) return utils::Error(fmt::format("http: cannot start serving threads: {}", e.what()));
  }
  return {};
}

utils::Status Server::Impl::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  context.closing = true;
  cv.notify_all();
  if (!listening) return {};
  if (serving) {
    listener.Stop([this] {
      std::lock_guard closed(mu);
      stopped = true;
      cv.notify_all();
    });
  } else {
    // Nothing runs the listener yet, and nothing has been accepted.
    listener.Close();
    stopped = true;
  }
  const bool done = cv.wait_until(lock, deadline, [this] { return stopped; });
  lock.unlock();
  if (!done || !table.WaitInactive(deadline)) {
    return utils::Error(utils::ErrorKind::DeadlineExceeded, "context deadline exceeded");
  }
  return {};
}

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), std::move(options))) {}

Server::~Server() = default;

utils::Status Server::ListenAndServe() {
  if (auto st = impl_->Listen(); !st) return st;
  return impl_->Serve();
}

utils::Status Server::Listen() { return impl_->Listen(); }
utils::Status Server::Serve() { return impl_->Serve(); }
utils::Status Server::Start() { return impl_->Start(); }
unsigned short Server::Port() const { return impl_->listener.Port(); }

utils::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) { return impl_->Shutdown(deadline); }

}  // namespace http
