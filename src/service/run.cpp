#include "service/run.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "config/config.h"
#include "config/options.h"
#include "expose/registry.h"
#include "logger/logger.h"
#include "resolver/families.h"
#include "resolver/probe.h"
#include "resolver/probe_collector.h"
#include "resolver/registry.h"
#include "resolver/source_select.h"
#include "resolver/state_families.h"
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

// The metric families read from the resolver, in the metrics registry as
// one collector: the four statistics families, then the resolver's state.
utils::Status registerResolverFamilies(expose::Registry& promReg,
                                       const std::shared_ptr<resolver::SelectedStatsSource>& statistics) {
  auto families = std::make_shared<resolver::Registry>();
  resolver::RegisterFamilies(*families, statistics);
  resolver::RegisterStateFamilies(*families, statistics);
  return resolver::RegisterPrometheus(promReg, families);
}

resolver::SourceKind sourceKind(const std::string& name) {
  if (name == config::kDbusSourceName) return resolver::SourceKind::Dbus;
  if (name == config::kAutoSourceName) return resolver::SourceKind::Auto;
  return resolver::SourceKind::Tool;
}

// The lookup probe and its series, when the configuration asks for one.
std::unique_ptr<resolver::Probe> newProbe(const config::Config& cfg, expose::Registry& promReg) {
  if (!cfg.Probe) return nullptr;
  const config::ProbeConfig& p = *cfg.Probe;
  auto probe = std::make_unique<resolver::Probe>(
      resolver::ProbeOptions{p.Names, p.Interval, p.Timeout, p.BypassCache, /*address=*/""});
  if (auto st = promReg.Register(resolver::NewProbeCollector(p.Names, probe->Figures())); !st) {
    logger::Errorf("Failed to register the probe's collector, no probe runs: {}", st.error().Text());
    return nullptr;
  }
  return probe;
}

}  // namespace

utils::Status Run(const std::string& name, std::string version, int argc, char** argv) {
  // First of all, before set-up starts any thread: every thread inherits
  // the block, and only the wait below takes the signals.
  const StopSignals stopSignals;
  logger::InitDefaultLog();
  if (version.empty()) version = kDefaultVersion;
  // Taken before anything else runs, so that no child inherits the manager's
  // variables or sockets.
  ServiceManager manager{Notifier::FromEnvironment(), std::nullopt};
  auto activation = TakeActivationSocket();
  if (!activation) {
    logger::Errorf(kSetUpErrorFormat, activation.error().Text());
    return activation.error();
  }
  manager.listenFd = *activation;
  auto promReg = std::make_shared<expose::Registry>();
  auto srv = std::make_unique<Server>(Identity{name, version}, config::CommandLine(), config::Config(), promReg,
                                      std::move(manager), defaultScrapeTimeout());
  logger::Infof(kVersionFormat, name, version);
  auto st = srv->SetUp(argc, argv);
  if (!st) {
    // Until serving begins, a stop signal ends the process at once.
    stopSignals.DeliverPending();
    logger::Errorf(kSetUpErrorFormat, st.error().Text());
    return st;
  }
  auto statistics = std::make_shared<resolver::SelectedStatsSource>();
  if (auto registered = registerResolverFamilies(*promReg, statistics); !registered) {
    logger::Errorf(kSetUpErrorFormat, registered.error().Text());
    return registered;
  }
  // Fixed before any scrape can run.
  statistics->Select(sourceKind(srv->CommonConfig().StatisticsSource));
  auto probe = newProbe(srv->CommonConfig(), *promReg);
  RaiseDescriptorLimit();

  stopSignals.DeliverPending();
  utils::Status result = srv->Serve();
  if (result) {
    if (probe) {
      if (auto started = probe->Start(); !started) logger::Errorf("Probe not started: {}", started.error().Text());
    }
    logger::Infof(kSignalFormat, utils::SignalName(stopSignals.Wait()));
  } else {
    logger::Errorf(kRunErrorFormat, result.error().Text());
  }
  // First, and at once: no lookup goes out while the server stops.
  if (probe) probe->Stop();
  srv->Stop();
  logger::Info(kExitLine);
  // The server and its threads are left to the end of the process: tearing
  // them down here would race the requests the deadline cut off.
  (void)srv.release();
  return result;
}

}  // namespace service
