// The service record and its lifecycle: set-up in a fixed order, serving,
// the exit signal, and the graceful stop under a one-second deadline.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "exporter/config.h"
#include "expose/compress.h"
#include "expose/registry.h"
#include "http/server.h"
#include "server/exit_signal.h"
#include "server/request.h"
#include "utils/result.h"

namespace server {

class Server {
 public:
  Server(std::string name, std::string version, std::shared_ptr<expose::Registry> registry,
         std::shared_ptr<server::ExitSignal> exitSignal);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Steps S1 to S8. argv is the process's, for the command line.
  utils::Status SetUp(int argc, char** argv);
  // Starts the signal task, then listens and serves until the stop. Blocks.
  utils::Status Run();
  // Graceful stop with a one-second deadline.
  void Stop();
  // Fires the exit signal; only the first call has an effect.
  void Exit();

  // Answers a request on the metrics path.
  void ServeHTTP(const http::Request& req, http::Reply reply);
  // Appends middleware; only before serving starts, as the chain has no lock.
  template <class... H>
  void Use(H&&... hs) {
    (handlers.emplace_back(std::forward<H>(hs)), ...);
  }

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<server::ExitSignal> ExitSignal;
  std::optional<utils::Error> Error;
  config::Settings ExporterConfig;

 private:
  void loadConfig();
  utils::Status setupLog();
  void setupPromReg();
  utils::Status setupHttpServer();

  std::shared_ptr<expose::Registry> promReg;
  // Declared before the pool, so the pool's threads are joined first.
  expose::CompressorCache compressors;
  std::vector<HandlerFunc> handlers;
  std::once_flag callback;
  std::unique_ptr<http::Server> server;
  // Gathering blocks on the statistics tool, so it runs here and never on
  // the I/O threads.
  std::unique_ptr<boost::asio::thread_pool> scrapes;
};

std::unique_ptr<Server> NewServer(std::string name, std::string version, std::shared_ptr<expose::Registry> registry,
                                  std::shared_ptr<server::ExitSignal> exitSignal);

}  // namespace server
