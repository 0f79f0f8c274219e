#include "service/server.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "config/bytesize.h"
#include "crypto_libs/crypto_libs.h"
#include "expose/collectors.h"
#include "expose/handler.h"
#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "service/signal.h"
#include "tls/context_source.h"
#include "web/basic_auth.h"
#include "web/favicon.h"
#include "web/landpage.h"
#include "web/ratelimit_middleware.h"

namespace service {
namespace {

// Enough for overlapping scrapes to run side by side; more would only add
// idle stacks.
constexpr int kScrapeWorkers = 4;
// Scrapes that may wait for a worker; beyond them a scrape gets 503 at once.
// Two turns of the workers: enough for the bursts of a few scrapers and a
// person with curl arriving together, while a scrape that waits behind more
// than that, when the workers are held by stuck runs, would spend its whole
// deadline in the queue and answer too late to count.
constexpr int kScrapeQueue = 8;
// At most one refusal line a second: the count in it covers the rest, and a
// client hammering a held service cannot flood the log.
constexpr auto kRefusalLogEvery = std::chrono::seconds(1);

// Holds one of the admitted scrapes' places until the scrape is done with it,
// also when the pool drops the scrape unrun.
class InFlight {
 public:
  explicit InFlight(std::atomic<int>& count) : count_(&count) {}
  InFlight(InFlight&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (count_ != nullptr) count_->fetch_sub(1);
  }

 private:
  std::atomic<int>* count_;
};

// Fixed texts, misspellings and double space included: operators' log
// searches and tests match them as they are.
constexpr const char* kSetUpDoneFormat = "{} sucessfully setup. SetUp running.";
constexpr const char* kRunningFormat = "Runing  {}";

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Server::Server(std::string name, std::string version, config::CommandLine commandLine, config::Config defaults,
               std::shared_ptr<expose::Registry> promReg, std::shared_ptr<const expose::Collector> families,
               std::shared_ptr<resolver::SelectedStatsSource> statistics, std::shared_ptr<ExitSignal> exitSignal,
               std::chrono::nanoseconds defaultScrapeTimeout, ServiceManager manager)
    : name_(std::move(name)),
      version_(std::move(version)),
      commandLine_(std::move(commandLine)),
      commonConfig_(std::move(defaults)),
      exitSignal_(std::move(exitSignal)),
      manager_(std::move(manager)),
      promReg_(std::move(promReg)),
      families_(std::move(families)),
      statistics_(std::move(statistics)),
      defaultScrapeTimeout_(defaultScrapeTimeout) {}

Server::~Server() {
  if (scrapes_) scrapes_->stop();
}

utils::Status Server::SetUp(int argc, char** argv) {
  // Help and a bad command line end the process inside the parse.
  options_ = commandLine_.Parse(argc, argv);
  loadConfig();
  // Fixed before any scrape can run.
  statistics_->Select(commonConfig_.StatisticsSource == config::kDbusSourceName   ? resolver::SourceKind::Dbus
                      : commonConfig_.StatisticsSource == config::kAutoSourceName ? resolver::SourceKind::Auto
                                                                                  : resolver::SourceKind::Tool);
  if (auto st = setupLog(); !st) {
    logger::Errorf("SetUp error: {}", st.error().Text());
    return st;
  }
  // Before anything listens: a web configuration that cannot be honoured
  // ends start-up rather than serving without what it asked for.
  if (auto st = setupWebConfig(); !st) {
    logger::Errorf("SetUp error: {}", st.error().Text());
    return st;
  }
  logger::Info("setup prom");
  setupPromReg();
  if (auto st = setupHttpServer(); !st) {
    logger::Errorf("SetUp error: {}", st.error().Text());
    return st;
  }
  // The exporter settings are read for what the read reports; the command
  // line then has the last word on the scrape URI, and nothing else uses them.
  config::Settings exporterConfig;
  if (auto st = config::Unpack(exporterConfig, options_.ConfigPath); !st) {
    logger::Errorf("Failed to unpack config: {}", st.error().Text());
    logger::Info("Use default config");
  }
  logger::Info("Using command-line parameters to override configuration parameters");
  return {};
}

void Server::loadConfig() { config::LoadConfig(commonConfig_, options_.ConfigPath); }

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

utils::Status Server::setupLog() {
  const auto& cfg = commonConfig_.Logging;
  auto size = config::ParseByteSize(cfg.MaxSize);
  if (!size) {
    logger::Errorf("Parsing log size failed: {}", size.error().Text());
    return size.error();
  }
  // The writer compares against a signed count; anything that large means "never by size".
  const std::int64_t maxSize =
      *size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*size);
  logger::Init(logger::NewFileRotator(cfg.LogPath, maxSize, cfg.MaxAge), cfg.Level);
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

utils::Status Server::setupHttpServer() {
  if (auto st = promReg_->Register(families_); !st) return st;
  auto router = std::make_shared<http::Router>();
  const std::string& metricsPath = commonConfig_.MetricsPath;
  // The metrics route must not shadow the page or the icon, and the router
  // refuses an empty pattern: say so instead of failing later.
  if (metricsPath.empty() || metricsPath == "/" || metricsPath == "/favicon.ico") {
    utils::Error err(fmt::format("invalid metrics path \"{}\"", metricsPath));
    logger::Errorf("Failed to route metrics path: {}", err.Text());
    return err;
  }
  if (auto st = router->Handle(
          metricsPath, [this](const http::Request& req, http::Reply reply) { ServeHTTP(req, std::move(reply)); });
      !st) {
    logger::Errorf("Failed to route metrics path: {}", st.error().Text());
    return st;
  }
  if (options_.UseRatelimit) {
    auto limiter = ratelimit::NewRateLimiter(options_.RateLimitInterval, options_.RateLimitSize);
    std::shared_ptr<ratelimit::RateLimiter> bucket;
    if (!limiter) {
      logger::Errorf("ratelimit middleware init error: {}", limiter.error().Text());
    } else {
      bucket = *limiter;
    }
    Use(web::Ratelimit(bucket, options_.RateLimitInterval, options_.RateLimitSize));
  }
  std::string address = fmt::format("{}:{}", commonConfig_.Address, commonConfig_.Port);
  http::ServerOptions serving;
  if (manager_.listenFd) {
    serving.listenFd = *manager_.listenFd;
    // The configured address is not bound then: name the one that serves.
    if (auto local = LocalAddress(*manager_.listenFd)) address = *local;
  }
  http::Handler front = [router](const http::Request& req, http::Reply reply) { router->Serve(req, std::move(reply)); };
  if (web_) {
    if (web_->tls) {
      auto source = tls::ContextSource::Create(*web_->tls, web_->path);
      if (!source) return source.error();
      serving.tls = std::move(*source);
    }
    serving.headers = web_->headers;
    if (!web_->basicAuthUsers.empty()) {
      auto auth = web::BasicAuth::Create(web_->basicAuthUsers);
      if (!auth) return auth.error();
      // In front of the router: every route, and the rate limiter sees only
      // requests that passed.
      front = web::RequireBasicAuth(std::move(*auth), std::move(front));
      if (!web_->tls) {
        logger::Warnf("Basic auth without TLS in web config file \"{}\": credentials travel in the clear", web_->path);
      }
    }
  }
  writeStdout(fmt::format("Listening and serving {} on [{}://{}]\n", name_, serving.tls ? "https" : "http", address));
  auto page = web::NewLandingPage("", name_, {web::LandingPageLinks{metricsPath, "Metrics"}}, version_);
  if (!page) {
    logger::Errorf("Failed to create landing page: {}", page.error().Text());
    return page.error();
  }
  auto landing = std::make_shared<web::LandingPageHandler>(std::move(*page));
  if (auto st = router->Handle(
          "/", [landing](const http::Request& req, http::Reply reply) { landing->ServeHTTP(req, std::move(reply)); });
      !st) {
    return st;
  }
  auto icon = std::make_shared<web::favicon>(web::NewFavicon());
  if (auto st = router->Handle("/favicon.ico", [icon](const http::Request& req,
                                                      http::Reply reply) { icon->ServeHTTP(req, std::move(reply)); });
      !st) {
    return st;
  }
  scrapes_ = std::make_unique<boost::asio::thread_pool>(kScrapeWorkers);
  server_ = std::make_unique<http::Server>(address, std::move(front), std::move(serving));
  logger::Infof("Server is running on {}", address);
  return {};
}

void Server::ServeHTTP(const http::Request& req, http::Reply reply) {
  // The scrape's time runs from its arrival: waiting for a worker counts.
  const auto arrival = std::chrono::steady_clock::now();
  auto writer = std::make_shared<web::ResponseWriter>(std::move(reply));
  web::Request record{req, *writer, std::nullopt};
  for (const auto& handler : handlers_) {
    handler(record);
    if (record.Error) return;
  }
  std::optional<std::string_view> timeoutHeader;
  if (auto field = req.find(kScrapeTimeoutHeader); field != req.end()) timeoutHeader = field->value();
  const utils::Deadline deadline = arrival + ScrapeBudget(timeoutHeader, defaultScrapeTimeout_);

  const int ahead = scrapesInFlight_.fetch_add(1);
  InFlight place(scrapesInFlight_);
  if (ahead >= kScrapeWorkers + kScrapeQueue) {
    refuseScrape(req, *writer);
    return;
  }
  const bool waits = ahead >= kScrapeWorkers;
  // Off the I/O threads: gathering waits on the statistics tool.
  boost::asio::post(*scrapes_, [this, &req, writer, deadline, waits, place = std::move(place)] {
    // A scrape that waited may have lost its client meanwhile; running the
    // tool for nobody would only hold the worker longer.
    if (waits && writer->ClientGone()) {
      logger::Warnf("Scrape dropped: its client left while it waited for a worker ({} dropped since start)",
                    scrapesDropped_.fetch_add(1) + 1);
      return;
    }
    std::string_view accept;
    std::vector<std::string_view> encodings;
    bool seenAccept = false;
    for (const auto& field : req) {
      if (field.name() == http::Field::accept && !seenAccept) {
        accept = field.value();
        seenAccept = true;
      } else if (field.name() == http::Field::accept_encoding) {
        encodings.push_back(field.value());
      }
    }
    expose::Response out = expose::Serve(*promReg_, accept, encodings, &compressors_, expose::NewCompressor, deadline);
    auto& res = writer->Response();
    for (auto& [name, value] : out.headers) res.set(name, value);
    res.body() = std::move(out.body);
    writer->Send(static_cast<http::Status>(out.status));
  });
}

void Server::refuseScrape(const http::Request& req, web::ResponseWriter& writer) {
  const std::uint64_t refused = scrapesRefused_.fetch_add(1) + 1;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = refusalLogged_.load();
  if ((last == 0 || now - last >= std::chrono::nanoseconds(kRefusalLogEvery).count()) &&
      refusalLogged_.compare_exchange_strong(last, now)) {
    logger::Warnf("Too many scrapes in progress: {} running and {} waiting, answered 503 ({} refused since start)",
                  kScrapeWorkers, kScrapeQueue, refused);
  }
  writer.Response() = http::PlainError(req, http::Status::service_unavailable, "Too many scrapes in progress");
  writer.Send(http::Status::service_unavailable);
}

utils::Status Server::Run() {
  auto st = serve();
  if (!st) error_ = st.error();
  return st;
}

utils::Status Server::serve() {
  // Serving starts only once the signal task holds SIGINT and SIGTERM.
  auto subscribed = std::make_shared<std::promise<void>>();
  auto ready = subscribed->get_future();
  std::thread([this, subscribed] {
    service::HandleSignals([this] { Exit(); }, [subscribed] { subscribed->set_value(); });
  }).detach();
  ready.wait();
  logger::Infof(kSetUpDoneFormat, name_);
  logger::Infof(kRunningFormat, name_);
  auto st = server_->Listen();
  if (st) {
    // Connections are queued by the kernel from here on, so a unit ordered
    // after this one may start scraping.
    if (auto sent = manager_.notifier.Notify("READY=1"); !sent) {
      logger::Warnf("Failed to notify the service manager: {}", sent.error().Text());
    }
    st = server_->Serve();
  }
  if (st || http::IsServerClosed(st.error())) return {};
  logger::Errorf("ListenAndServe Error: {}\n", st.error().Text());
  return st;
}

void Server::Stop() {
  logger::Info("Stopping Server");
  if (auto sent = manager_.notifier.Notify("STOPPING=1"); !sent) {
    logger::Warnf("Failed to notify the service manager: {}", sent.error().Text());
  }
  logger::LogOutput("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto st = server_ ? server_->Shutdown(deadline) : utils::Status{};
  if (!st) {
    if (std::chrono::steady_clock::now() >= deadline) {
      logger::Warn("Server shutdown timed out");
    } else {
      logger::Errorf("Server Shutdown Error: {}", st.error().Text());
    }
  } else {
    logger::Info("Server gracefully stopped");
  }
}

void Server::Exit() {
  std::call_once(callback_, [this] { exitSignal_->Fire(); });
}

}  // namespace service
