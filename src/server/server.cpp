/*
 * Sets up, runs and stops the HTTP exporter. SetUp has to succeed before Run, as it loads the
 * configuration, starts the log, registers the collectors and builds the router, the scrape pool
 * and the server. Run then blocks while requests on the metrics path go through the middleware
 * chain and on to the pool, whose workers gather, encode and send the answer. A signal leads to
 * Exit, which only fires the shared exit signal; shutting the server down is left to a separate
 * call of Stop.
 */
#include "server/server.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <climits>
#include <cstdio>
#include <future>
#include <thread>

#include "cli/option_table.h"
#include "config/bytesize.h"
#include "config/options.h"
#include "exporter/options.h"
#include "exporter/registry.h"
#include "expose/collectors.h"
#include "expose/handler.h"
#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "server/head.h"
#include "server/landpage.h"
#include "server/options.h"
#include "server/ratelimit_middleware.h"
#include "utils/signal.h"

namespace server {
namespace {

// Enough for overlapping scrapes to run side by side; more would only add
// idle stacks.
constexpr int kScrapeWorkers = 4;

// The length is passed along because a string_view need not end in a null byte. The flush gets the
// text out at once even when stdout is a pipe and fully buffered.
void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Server::Server(std::string name, std::string version, std::shared_ptr<expose::Registry> registry,
               std::shared_ptr<server::ExitSignal> exitSignal)
    : Name(std::move(name)),
      Version(std::move(version)),
      ExitSignal(std::move(exitSignal)),
      promReg(std::move(registry)) {}

Server::~Server() {
  // Queued scrapes are dropped. Running ones are joined by the pool's own destructor, which runs
  // before those of the other members, so they still find the compressor cache alive. The pool is
  // null when set-up ended early.
  if (scrapes) scrapes->stop();
}

std::unique_ptr<Server> NewServer(std::string name, std::string version, std::shared_ptr<expose::Registry> registry,
                                  std::shared_ptr<server::ExitSignal> exitSignal) {
  return std::make_unique<Server>(std::move(name), std::move(version), std::move(registry), std::move(exitSignal));
}

// Later steps build on earlier ones: the loaded configuration supplies the statistics source, the
// log settings and the metrics path. A failure of the log or HTTP step ends set-up with that
// error.
utils::Status Server::SetUp(int argc, char** argv) {
  cli::Parse(argc, argv);  // S1: ends the process itself on help or a bad command line
  config::CheckOptions();
  loadConfig();                                               // S2
  systemd::SelectStatsSource(CommonConfig.StatisticsSource);  // fixed before any scrape can run
  if (auto st = setupLog(); !st) {                            // S3
    logger::Errorf("SetUp error: {}", st.error().Text());
    return st;
  }
  logger::Info("setup prom");  // S4
  setupPromReg();
  if (auto st = setupHttpServer(); !st) {  // S5
    logger::Errorf("SetUp error: {}", st.error().Text());
    return st;
  }
  if (auto st = exporter::Unpack(ExporterConfig, exporter::ConfigPath()); !st) {  // S6
    logger::Errorf("Failed to unpack config: {}", st.error().Text());
    logger::Info("Use default config");
  }
  logger::Info("Using command-line parameters to override configuration parameters");  // S7
  // Assigned after the unpack, so the command line wins over a URI from the configuration, and is
  // set even when the unpack failed.
  ExporterConfig.ScrapeUri = config::ScrapeUriOption();
  return {};
}

void Server::loadConfig() { exporter::LoadConfig(CommonConfig, exporter::ConfigPath()); }

// An unparsable size returns before Init, so the logger in place until then reports the error. A
// size of 9223372036854775808, one above INT64_MAX, would turn negative in a plain cast and is
// clamped to 9223372036854775807 instead.
utils::Status Server::setupLog() {
  const auto& cfg = CommonConfig.Logging;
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

// A collector that cannot be registered costs only its own series: the error is logged, the loop
// goes on and set-up does not fail.
void Server::setupPromReg() {
  if (!EnableDefaultPromReg()) return;
  for (auto collector : {expose::NewRuntimeCollector(), expose::NewProcessCollector()}) {
    if (auto st = promReg->Register(std::move(collector)); !st) {
      logger::Errorf("Failed to register collector: {}", st.error().Text());
    }
  }
}

utils::Status Server::setupHttpServer() {
  if (auto st = exporter::RegisterPrometheus(*promReg); !st) return st;  // A1
  auto router = std::make_shared<http::Router>();                        // A2
  const std::string& metricsPath = CommonConfig.MetricsPath;
  // The metrics route must not shadow the page or the icon, and the router
  // refuses an empty pattern: say so instead of failing later.
  if (metricsPath.empty() || metricsPath == "/" || metricsPath == "/favicon.ico") {
    utils::Error err(fmt::format("invalid metrics path \"{}\"", metricsPath));
    logger::Errorf("Failed to route metrics path: {}", err.Text());
    return err;
  }
  if (auto st = router->Handle(
          metricsPath, [this](const http::Request& req, http::Reply reply) { ServeHTTP(req, std::move(reply)); });
      !st) {  // A3
    logger::Errorf("Failed to route metrics path: {}", st.error().Text());
    return st;
  }
  // The chain has no lock, so the middleware is added here, before the server exists. A limiter
  // that cannot be built is logged without ending set-up.
  if (UseRatelimit()) {  // A4
    auto limiter = ratelimit::NewRateLimiter(RateLimitInterval(), RateLimitSize());
    std::shared_ptr<ratelimit::RateLimiter> bucket;
    if (!limiter) {
      logger::Errorf("ratelimit middleware init error: {}", limiter.error().Text());
    } else {
      bucket = *limiter;
    }
    Use(Ratelimit(bucket, RateLimitInterval(), RateLimitSize()));
  }
  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);   // A5
  writeStdout(fmt::format("Listening and serving {} on [{}://{}]\n", Name, "http", address));  // A6
  auto page = NewLandingPage("", Name, {LandingPageLinks{metricsPath, "Metrics"}}, Version);   // A8
  if (!page) {
    logger::Errorf("Failed to create landing page: {}", page.error().Text());
    return page.error();
  }
  // Shared with the route's lambda, which keeps the handler alive after this function returns.
  auto landing = std::make_shared<LandingPageHandler>(std::move(*page));
  if (auto st = router->Handle(
          "/", [landing](const http::Request& req, http::Reply reply) { landing->ServeHTTP(req, std::move(reply)); });
      !st) {  // A9
    return st;
  }
  auto icon = std::make_shared<favicon>(NewFavicon());
  if (auto st = router->Handle("/favicon.ico", [icon](const http::Request& req,
                                                      http::Reply reply) { icon->ServeHTTP(req, std::move(reply)); });
      !st) {  // A10
    return st;
  }
  // Has to exist before the first request, because ServeHTTP dereferences the pool without a
  // check.
  scrapes = std::make_unique<boost::asio::thread_pool>(kScrapeWorkers);
  // Only builds the server; listening starts in Run.
  server = std::make_unique<http::Server>(address, router);  // A7, A11
  logger::Infof("Server is running on {}", address);         // A12
  return {};
}

void Server::ServeHTTP(const http::Request& req, http::Reply reply) {
  // Shared because the posted task outlives this call and still needs the writer to send the
  // answer.
  auto writer = std::make_shared<ResponseWriter>(std::move(reply));
  server::Request record{req, *writer, std::nullopt, handlers};  // M1
  // Handlers run in the order they were added. The first to set Error ends the request, before any
  // worker is taken up.
  for (const auto& handler : handlers) {                         // M2
    handler(record);
    if (record.Error) return;
  }
  // M3-M8 run off the I/O threads: gathering waits on the statistics tool.
  boost::asio::post(*scrapes, [this, &req, writer] {
    std::string_view accept;
    std::vector<std::string_view> encodings;
    bool seenAccept = false;
    // The first Accept field wins and later ones are ignored, while each Accept-Encoding field is
    // kept in order: two of them, gzip and br, give two entries. The views point into req and copy
    // nothing.
    for (const auto& field : req) {
      if (field.name() == http::Field::accept && !seenAccept) {
        accept = field.value();
        seenAccept = true;
      } else if (field.name() == http::Field::accept_encoding) {
        encodings.push_back(field.value());
      }
    }
    expose::Response out = expose::Serve(*promReg, accept, encodings, &compressors);
    auto& res = writer->Response();
    for (auto& [name, value] : out.headers) res.set(name, value);
    res.body() = std::move(out.body);
    writer->Send(static_cast<http::Status>(out.status));
  });
}

utils::Status Server::Run() {
  // R1. Serving starts only once the signal task holds SIGINT and SIGTERM.
  auto subscribed = std::make_shared<std::promise<void>>();
  auto ready = subscribed->get_future();
  // The thread is detached and may outlive this call, so the promise is shared with it rather than
  // kept on this stack.
  std::thread([this, subscribed] {
    utils::HandleSignals([this] { Exit(); }, [subscribed] { subscribed->set_value(); });
  }).detach();
  ready.wait();
  logger::Infof("{} sucessfully setup. SetUp running.", Name);  // R2
  logger::Infof("Runing  {}", Name);                            // R3
  auto st = server->ListenAndServe();                           // R4
  // A closed server is the normal end after Stop, so it counts as success; other errors are logged
  // and returned.
  if (st || http::IsServerClosed(st.error())) return {};
  logger::Errorf("ListenAndServe Error: {}\n", st.error().Text());
  return st;
}

// Run blocks its own thread, so this is called from another one.
void Server::Stop() {
  logger::Info("Stopping Server");                                                   // T1
  logger::LogOutput("Shutting down server...");                                      // T2
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);  // T3
  // Without a server, as after a failed set-up, there is nothing to shut down and the stop counts
  // as graceful.
  auto st = server ? server->Shutdown(deadline) : utils::Status{};                   // T4
  if (!st) {                                                                         // T5
    // The clock tells the two cases apart, not the error: a failure after 0.3 s is logged as an
    // error, one after 1 s as a timeout.
    if (std::chrono::steady_clock::now() >= deadline) {
      logger::Warn("Server shutdown timed out");
    } else {
      logger::Errorf("Server Shutdown Error: {}", st.error().Text());
    }
  } else {
    logger::Info("Server gracefully stopped");
  }
}

// May be called from several threads, such as the signal task's.
void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal->Fire(); });
}

}  // namespace server
