#include "service/server.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "config/bytesize.h"
#include "crypto_libs/crypto_libs.h"
#include "expose/collectors.h"
#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "ratelimit/ratelimit.h"
#include "service/texts.h"
#include "tls/context_source.h"
#include "web/basic_auth.h"
#include "web/favicon.h"
#include "web/landpage.h"
#include "web/rate_limit.h"

namespace service {
namespace {

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void notify(const Notifier& notifier, std::string_view state) {
  if (auto sent = notifier.Notify(state); !sent) {
    logger::Warnf("Failed to notify the service manager: {}", sent.error().Text());
  }
}

}  // namespace

Server::Server(Identity identity, config::CommandLine commandLine, config::Config defaults,
               std::shared_ptr<expose::Registry> promReg, ServiceManager manager,
               std::chrono::nanoseconds defaultScrapeTimeout)
    : identity_(std::move(identity)),
      commandLine_(std::move(commandLine)),
      commonConfig_(std::move(defaults)),
      promReg_(std::move(promReg)),
      manager_(std::move(manager)),
      defaultScrapeTimeout_(defaultScrapeTimeout) {}

utils::Status Server::SetUp(int argc, char** argv) {
  // Help and a bad command line end the process inside the parse.
  options_ = commandLine_.Parse(argc, argv);
  config::LoadConfig(commonConfig_, options_.ConfigPath);
  if (auto st = setupLog(); !st) {
    logger::Errorf(kSetUpErrorFormat, st.error().Text());
    return st;
  }
  // Before anything listens: a web configuration that cannot be honoured
  // ends start-up rather than serving without what it asked for.
  if (auto st = setupWebConfig(); !st) {
    logger::Errorf(kSetUpErrorFormat, st.error().Text());
    return st;
  }
  logger::Info(kSetupPromLine);
  setupPromReg();
  if (auto st = setupHttpServer(); !st) {
    logger::Errorf(kSetUpErrorFormat, st.error().Text());
    return st;
  }
  readExporterSettings();
  return {};
}

utils::Status Server::setupLog() {
  const auto& cfg = commonConfig_.Logging;
  auto size = config::ParseByteSize(cfg.MaxSize);
  if (!size) {
    logger::Errorf(kLogSizeFailedFormat, size.error().Text());
    return size.error();
  }
  // The writer compares against a signed count; anything that large means "never by size".
  const std::int64_t maxSize =
      *size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*size);
  logger::Init(logger::NewFileRotator(cfg.LogPath, maxSize, cfg.MaxAge), cfg.Level);
  return {};
}

utils::Status Server::setupWebConfig() {
  if (commonConfig_.WebConfigFile.empty()) return {};
  auto web = config::LoadWebConfig(commonConfig_.WebConfigFile);
  if (!web) return web.error();
  // The TLS and crypt libraries are opened only now that they are needed: a
  // host without them learns it here, in one line, not at the first client.
  if (web->tls || !web->basicAuthUsers.empty()) {
    if (auto st = crypto_libs::Load(); !st) {
      return utils::Error(
          fmt::format("web config file \"{}\" asks for TLS or basic auth: {}", web->path, st.error().Text()));
    }
  }
  web_ = std::move(*web);
  return {};
}

void Server::setupPromReg() {
  if (!options_.EnableDefaultPromReg) return;
  for (auto collector : {expose::NewRuntimeCollector(), expose::NewProcessCollector()}) {
    if (auto st = promReg_->Register(std::move(collector)); !st) {
      logger::Errorf("Failed to register collector: {}", st.error().Text());
    }
  }
}

// The steps' order is what an operator sees: the metrics route's lines, then
// the web configuration's, the listening line on standard output, the pages,
// and last the server itself.
utils::Status Server::setupHttpServer() {
  auto router = std::make_shared<http::Router>();
  if (auto st = routeMetrics(*router); !st) return st;
  http::ServerOptions serving;
  auto front = setupFront(router, serving);
  if (!front) return front.error();
  writeStdout(fmt::format(kListeningFormat, identity_.name, serving.tls ? "https" : "http", address_));
  if (auto st = routePages(*router); !st) return st;
  server_ = std::make_unique<http::Server>(address_, std::move(*front), std::move(serving));
  logger::Infof(kRunningOnFormat, address_);
  return {};
}

// The metrics path, behind the rate limiter when it is asked for.
utils::Status Server::routeMetrics(http::Router& router) {
  const std::string& metricsPath = commonConfig_.MetricsPath;
  // The metrics route must not shadow the page or the icon, and the router
  // refuses an empty pattern: say so instead of failing later.
  if (metricsPath.empty() || metricsPath == "/" || metricsPath == "/favicon.ico") {
    utils::Error err(fmt::format("invalid metrics path \"{}\"", metricsPath));
    logger::Errorf(kRouteFailedFormat, err.Text());
    return err;
  }
  metrics_ = std::make_shared<MetricsRoute>(promReg_, defaultScrapeTimeout_);
  http::Handler route = [metrics = metrics_](const http::Request& req, http::Reply reply) {
    metrics->ServeHTTP(req, std::move(reply));
  };
  if (options_.UseRatelimit) {
    auto limiter = ratelimit::NewRateLimiter(options_.RateLimitInterval, options_.RateLimitSize);
    std::shared_ptr<ratelimit::RateLimiter> bucket;
    if (!limiter) {
      logger::Errorf(kRateLimiterFailedFormat, limiter.error().Text());
    } else {
      bucket = *limiter;
    }
    route = web::RateLimit(std::move(bucket), options_.RateLimitInterval, options_.RateLimitSize, std::move(route));
  }
  if (auto st = router.Handle(metricsPath, std::move(route)); !st) {
    logger::Errorf(kRouteFailedFormat, st.error().Text());
    return st;
  }
  return {};
}

// Where to listen, and what stands in front of the router: TLS, the extra
// headers and basic auth, as the web configuration asks.
utils::Result<http::Handler> Server::setupFront(std::shared_ptr<const http::Router> router,
                                                http::ServerOptions& serving) {
  address_ = fmt::format("{}:{}", commonConfig_.Address, commonConfig_.Port);
  if (manager_.listenFd) {
    serving.listenFd = *manager_.listenFd;
    // The configured address is not bound then: name the one that serves.
    if (auto local = LocalAddress(*manager_.listenFd)) address_ = *local;
  }
  http::Handler front = [router = std::move(router)](const http::Request& req, http::Reply reply) {
    router->Serve(req, std::move(reply));
  };
  if (!web_) return front;
  if (web_->tls) {
    auto source = tls::NewContextSource(*web_->tls, web_->path);
    if (!source) return source.error();
    serving.tls = std::move(*source);
  }
  serving.headers = web_->headers;
  if (!web_->basicAuthUsers.empty()) {
    auto auth = web::NewBasicAuth(web_->basicAuthUsers);
    if (!auth) return auth.error();
    // In front of the router: every route, and the rate limiter sees only
    // requests that passed.
    front = web::RequireBasicAuth(std::move(*auth), std::move(front));
    if (!web_->tls) {
      logger::Warnf("Basic auth without TLS in web config file \"{}\": credentials travel in the clear", web_->path);
    }
  }
  return front;
}

// The landing page at "/" (and every path no other route takes), the icon.
utils::Status Server::routePages(http::Router& router) {
  auto page = web::NewLandingPage("", identity_.name, {web::LandingPageLinks{commonConfig_.MetricsPath, "Metrics"}},
                                  identity_.version);
  if (!page) {
    logger::Errorf("Failed to create landing page: {}", page.error().Text());
    return page.error();
  }
  auto landing = std::make_shared<web::LandingPageHandler>(std::move(*page));
  if (auto st = router.Handle(
          "/", [landing](const http::Request& req, http::Reply reply) { landing->ServeHTTP(req, std::move(reply)); });
      !st) {
    return st;
  }
  auto icon = std::make_shared<web::Favicon>(web::NewFavicon());
  return router.Handle("/favicon.ico",
                       [icon](const http::Request& req, http::Reply reply) { icon->ServeHTTP(req, std::move(reply)); });
}

// The exporter settings are read for what the read reports: nothing uses
// them, nor the scrape URI of the command line, which would override them.
void Server::readExporterSettings() {
  if (auto st = config::Unpack(options_.ConfigPath); !st) {
    logger::Errorf(kUnpackFailedFormat, st.error().Text());
    logger::Info(config::kUseDefaultConfigLine);
  }
  logger::Info(kOverrideLine);
}

utils::Status Server::Serve() {
  logger::Infof(kSetUpDoneFormat, identity_.name);
  logger::Infof(kRunningFormat, identity_.name);
  auto st = server_->Listen();
  if (st) {
    // Connections are queued by the kernel from here on, so a unit ordered
    // after this one may start scraping.
    notify(manager_.notifier, "READY=1");
    st = server_->Start();
  }
  if (st) return {};
  logger::Errorf(kListenFailedFormat, st.error().Text());
  return st;
}

void Server::Stop() {
  logger::Info(kStoppingLine);
  notify(manager_.notifier, "STOPPING=1");
  logger::LogOutput(kShuttingDownLine);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto st = server_ ? server_->Shutdown(deadline) : utils::Status{};
  if (!st) {
    if (std::chrono::steady_clock::now() >= deadline) {
      logger::Warn(kStopTimedOutLine);
    } else {
      logger::Errorf(kStopFailedFormat, st.error().Text());
    }
  } else {
    logger::Info(kStoppedLine);
  }
}

}  // namespace service
