#include "service/run.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "config/config.h"
#include "config/options.h"
#include "expose/registry.h"
#include "families/probe_collector.h"
#include "families/query_families.h"
#include "families/resolver_families.h"
#include "logger/logger.h"
#include "resolver/monitor.h"
#include "resolver/probe.h"
#include "resolver/query_monitor.h"
#include "resolver/resolve_sockets.h"
#include "resolver/source_select.h"
#include "service/descriptors.h"
#include "service/scrape_deadline.h"
#include "service/server.h"
#include "service/stop_signals.h"
#include "service/systemd.h"
#include "service/texts.h"
#include "utils/duration.h"
#include "utils/text.h"

namespace service {
namespace {

// For tests only, so that they need not wait out the 10 s that a scrape
// without the timeout header may take: TARVIK_TEST_SCRAPE_TIMEOUT, a
// positive duration ("1s"), replaces it. Not an operator's setting; a
// service that finds it set says so at warn.
std::chrono::nanoseconds defaultScrapeTimeout() {
  const char* env = std::getenv("TARVIK_TEST_SCRAPE_TIMEOUT");
  if (env == nullptr) return kDefaultScrapeTimeout;
  auto parsed = utils::ParseDuration(env);
  if (!parsed || *parsed <= std::chrono::nanoseconds::zero()) return kDefaultScrapeTimeout;
  logger::Warnf("TARVIK_TEST_SCRAPE_TIMEOUT is set, for tests only: a scrape without a timeout header may take {}",
                utils::FormatDuration(*parsed));
  return *parsed;
}

resolver::SourceKind sourceKind(const std::string& name) {
  if (name == config::kDbusSourceName) return resolver::SourceKind::Dbus;
  if (name == config::kAutoSourceName) return resolver::SourceKind::Auto;
  return resolver::SourceKind::Tool;
}

// The metric families read from the resolver, in the metrics registry as
// one collector: the four statistics families, then the resolver's state,
// all reading the source the configuration names, then the Monitor's series
// beside the bus's numbers. The source is chosen
// here, before any scrape can run, and never changes.
utils::Status registerResolverFamilies(expose::Registry& promReg, const std::string& sourceName) {
  auto statistics = std::make_shared<resolver::SelectedStatsSource>();
  statistics->Select(sourceKind(sourceName));
  auto monitor = std::make_shared<resolver::MonitorSource>(resolver::MonitorOptions{.dir = resolver::ResolveDir()});
  return promReg.Register(families::NewResolverFamilies(statistics, std::move(monitor)));
}

// The lookup probe and its series, when the configuration asks for one.
std::unique_ptr<resolver::Probe> newProbe(const config::Config& cfg, expose::Registry& promReg) {
  if (!cfg.Probe) return nullptr;
  const config::ProbeConfig& p = *cfg.Probe;
  auto probe = std::make_unique<resolver::Probe>(
      resolver::ProbeOptions{p.Names, p.Interval, p.Timeout, p.BypassCache, /*address=*/"", resolver::ResolveDir()});
  if (auto st = promReg.Register(families::NewProbeCollector(p.Names, probe->Figures())); !st) {
    logger::Errorf("Failed to register the probe's collector, no probe runs: {}", st.error().Text());
    return nullptr;
  }
  return probe;
}

// The subscription to the resolver's query stream and its series, when the
// configuration asks for them.
std::unique_ptr<resolver::QueryMonitor> newQueryMonitor(const config::Config& cfg, expose::Registry& promReg) {
  if (!cfg.QueryMonitor) return nullptr;
  auto monitor = std::make_unique<resolver::QueryMonitor>(resolver::QueryMonitorOptions{.dir = resolver::ResolveDir()});
  if (auto st = promReg.Register(families::NewQueryFamilies(monitor->Counts())); !st) {
    logger::Errorf("Failed to register the query monitor's series, no query monitor runs: {}", st.error().Text());
    return nullptr;
  }
  return monitor;
}

// Serves until a stop signal, then stops: the probe and the query monitor
// first, and at once, so that nothing talks to the resolver while the server
// stops. Returns the serving error.
utils::Status serveUntilStopSignal(Server& srv, resolver::Probe* probe, resolver::QueryMonitor* queries,
                                   const StopSignals& stopSignals) {
  // Until serving begins, a stop signal ends the process at once.
  stopSignals.DeliverPending();
  utils::Status result = srv.Serve();
  if (result) {
    if (probe) {
      if (auto started = probe->Start(); !started) logger::Errorf("Probe not started: {}", started.error().Text());
    }
    if (queries) {
      if (auto started = queries->Start(); !started) {
        logger::Errorf("Query monitor not started: {}", started.error().Text());
      }
    }
    logger::Infof(kSignalFormat, utils::SignalName(stopSignals.Wait()));
  } else {
    logger::Errorf(kRunErrorFormat, result.error().Text());
  }
  if (probe) probe->Stop();
  if (queries) queries->Stop();
  srv.Stop();
  logger::Info(kExitLine);
  return result;
}

}  // namespace

utils::Status Run(const std::string& name, std::string version, int argc, char** argv) {
  // First of all, before set-up starts any thread: every thread inherits
  // the block, and only the wait for them takes the signals.
  const StopSignals stopSignals;
  logger::InitDefaultLog();
  if (version.empty()) version = kDefaultVersion;
  // Taken before anything else runs, so that no child inherits the manager's
  // variables or sockets.
  ServiceManager manager{NewNotifier(), std::nullopt};
  auto activation = TakeActivationSocket();
  if (!activation) {
    logger::Errorf(kSetUpErrorFormat, activation.error().Text());
    return activation.error();
  }
  manager.listenFd = *activation;
  auto promReg = std::make_shared<expose::Registry>();
  // Never destroyed: tearing the server and its threads down would race the
  // requests the stop's deadline cut off, which end with the process.
  auto& srv = *new Server(Identity{name, version}, config::CommandLine(), config::Config(), promReg, std::move(manager),
                          defaultScrapeTimeout());  // NOLINT(cppcoreguidelines-owning-memory)
  logger::Infof(kVersionFormat, name, version);
  utils::Status st = srv.SetUp(argc, argv);
  if (st) st = registerResolverFamilies(*promReg, srv.CommonConfig().StatisticsSource);
  if (!st) {
    stopSignals.DeliverPending();
    logger::Errorf(kSetUpErrorFormat, st.error().Text());
    return st;
  }
  auto probe = newProbe(srv.CommonConfig(), *promReg);
  auto queries = newQueryMonitor(srv.CommonConfig(), *promReg);
  RaiseDescriptorLimit();
  return serveUntilStopSignal(srv, probe.get(), queries.get(), stopSignals);
}

}  // namespace service
