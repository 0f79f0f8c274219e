// The service record and its lifecycle: set-up in a fixed order, serving,
// the exit signal, and the graceful stop under a one-second deadline.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/options.h"
#include "config/web_config.h"
#include "expose/compress.h"
#include "expose/registry.h"
#include "http/server.h"
#include "resolver/source_select.h"
#include "service/exit_signal.h"
#include "service/scrape_deadline.h"
#include "service/systemd.h"
#include "utils/result.h"
#include "web/request.h"

namespace service {

class Server {
 public:
  // commandLine holds the option table that SetUp parses; defaults are the
  // configuration in force until the file is read; families are collected on
  // every scrape and read statistics, whose source SetUp selects from the
  // configuration. defaultScrapeTimeout: what a scrape without the timeout
  // header may take. manager: what the service manager handed over (its
  // notification socket, a listening socket), empty outside one.
  Server(std::string name, std::string version, config::CommandLine commandLine, config::Config defaults,
         std::shared_ptr<expose::Registry> promReg, std::shared_ptr<const expose::Collector> families,
         std::shared_ptr<resolver::SelectedStatsSource> statistics, std::shared_ptr<ExitSignal> exitSignal,
         std::chrono::nanoseconds defaultScrapeTimeout = kDefaultScrapeTimeout, ServiceManager manager = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Parses the command line, reads the configuration, opens the log file and
  // builds the HTTP side. argv is the process's.
  utils::Status SetUp(int argc, char** argv);
  // Starts the signal task, then listens and serves until the stop. Blocks.
  // A failure is also kept for Error.
  utils::Status Run();
  // Graceful stop with a one-second deadline.
  void Stop();
  // Fires the exit signal; only the first call has an effect.
  void Exit();

  // Answers a request on the metrics path: the middleware first, then the
  // gather on a scrape worker under the scrape's deadline, or 503 at once
  // when the workers and the places to wait for them are all taken.
  void ServeHTTP(const http::Request& req, http::Reply reply);
  // Appends middleware; only before serving starts, as the chain has no lock.
  template <class... H>
  void Use(H&&... hs) {
    (handlers_.emplace_back(std::forward<H>(hs)), ...);
  }

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  const config::Config& CommonConfig() const { return commonConfig_; }
  // The serving error; read it only once the exit signal has fired.
  const std::optional<utils::Error>& Error() const { return error_; }

 private:
  void loadConfig();
  utils::Status setupLog();
  void setupPromReg();
  utils::Status setupWebConfig();
  utils::Status setupHttpServer();
  utils::Status serve();
  void refuseScrape(const http::Request& req, web::ResponseWriter& writer);

  std::string name_;
  std::string version_;
  config::CommandLine commandLine_;
  config::Options options_;
  config::Config commonConfig_;
  std::shared_ptr<ExitSignal> exitSignal_;
  ServiceManager manager_;
  // The web configuration file's settings, once read; none: plain HTTP.
  std::optional<config::WebConfig> web_;
  std::optional<utils::Error> error_;
  std::shared_ptr<expose::Registry> promReg_;
  std::shared_ptr<const expose::Collector> families_;
  std::shared_ptr<resolver::SelectedStatsSource> statistics_;
  // Declared before the pool, so the pool's threads are joined first.
  expose::CompressorCache compressors_;
  std::vector<web::HandlerFunc> handlers_;
  std::once_flag callback_;
  const std::chrono::nanoseconds defaultScrapeTimeout_;
  // Scrapes admitted and not yet done, running or waiting for a worker.
  // Before the pool: a scrape still queued when the pool goes gives its place
  // back on the way out.
  std::atomic<int> scrapesInFlight_{0};
  std::atomic<std::uint64_t> scrapesRefused_{0};
  std::atomic<std::uint64_t> scrapesDropped_{0};
  // When a refusal was last logged, as steady-clock nanoseconds; 0: never.
  std::atomic<std::int64_t> refusalLogged_{0};
  std::unique_ptr<http::Server> server_;
  // Gathering blocks on the statistics tool, so it runs here and never on
  // the I/O threads.
  std::unique_ptr<boost::asio::thread_pool> scrapes_;
};

}  // namespace service
