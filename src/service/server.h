// The service record: set-up in a fixed order of named steps, serving, and
// the graceful stop under a one-second deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/options.h"
#include "config/web_config.h"
#include "expose/registry.h"
#include "http/router.h"
#include "http/server.h"
#include "service/metrics_route.h"
#include "service/scrape_deadline.h"
#include "service/systemd.h"
#include "utils/result.h"

namespace service {

// What the service is called and which build it is: in the log, on the
// landing page and in the listening line.
struct Identity {
  std::string name;
  std::string version;
};

class Server {
 public:
  // commandLine holds the option table that SetUp parses; defaults are the
  // configuration in force until the file is read; promReg is what the
  // metrics path gathers. manager: what the service manager handed over
  // (its notification socket, a listening socket), empty outside one.
  // defaultScrapeTimeout: what a scrape without the timeout header may take.
  Server(Identity identity, config::CommandLine commandLine, config::Config defaults,
         std::shared_ptr<expose::Registry> promReg, ServiceManager manager,
         std::chrono::nanoseconds defaultScrapeTimeout = kDefaultScrapeTimeout);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Parses the command line, reads the configuration, opens the log file and
  // builds the HTTP side; nothing listens yet. argv is the process's.
  utils::Status SetUp(int argc, char** argv);
  // Listens, tells the service manager, and returns once the server's
  // threads serve. A failure is logged and returned; nothing serves then.
  utils::Status Serve();
  // Graceful stop with a one-second deadline; also after a failed Serve.
  void Stop();

  const config::Config& CommonConfig() const { return commonConfig_; }

 private:
  // The set-up steps, in their order.
  utils::Status setupLog();
  utils::Status setupWebConfig();
  void setupPromReg();
  utils::Status setupHttpServer();
  // The parts of setupHttpServer.
  utils::Status routeMetrics(http::Router& router);
  utils::Result<http::Handler> setupFront(std::shared_ptr<const http::Router> router, http::ServerOptions& serving);
  utils::Status routePages(http::Router& router);
  void readExporterSettings();

  const Identity identity_;
  config::CommandLine commandLine_;
  config::Options options_;
  config::Config commonConfig_;
  const std::shared_ptr<expose::Registry> promReg_;
  const ServiceManager manager_;
  const std::chrono::nanoseconds defaultScrapeTimeout_;
  // The web configuration file's settings, once read; none: plain HTTP.
  std::optional<config::WebConfig> web_;
  // Where the server listens, as the listening line and the log name it.
  std::string address_;
  std::shared_ptr<MetricsRoute> metrics_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace service
