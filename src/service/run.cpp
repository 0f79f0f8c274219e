#include "service/run.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "config/options.h"
#include "expose/registry.h"
#include "families/probe_collector.h"
#include "families/resolver_families.h"
#include "logger/logger.h"
#include "resolver/probe.h"
#include "resolver/source_select.h"
#include "service/descriptors.h"
#include "service/exit_signal.h"
#include "service/scrape_deadline.h"
#include "service/server.h"
#include "utils/duration.h"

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

// The lookup probe and its series, when the configuration asks for one.
std::unique_ptr<resolver::Probe> newProbe(const config::Config& cfg, expose::Registry& promReg) {
  if (!cfg.Probe) return nullptr;
  const config::ProbeConfig& p = *cfg.Probe;
  auto probe = std::make_unique<resolver::Probe>(
      resolver::ProbeOptions{p.Names, p.Interval, p.Timeout, p.BypassCache, /*address=*/""});
  if (auto st = promReg.Register(families::NewProbeCollector(p.Names, probe->Figures())); !st) {
    logger::Errorf("Failed to register the probe's collector, no probe runs: {}", st.error().Text());
    return nullptr;
  }
  return probe;
}

}  // namespace

utils::Status Run(const std::string& name, std::string version, int argc, char** argv) {
  logger::InitDefaultLog();
  if (version.empty()) version = kDefaultVersion;
  auto statistics = std::make_shared<resolver::SelectedStatsSource>();
  auto resolverFamilies = families::NewResolverFamilies(statistics);
  auto exitSignal = std::make_shared<ExitSignal>();
  // Taken before anything else runs, so that no child inherits the manager's
  // variables or sockets.
  ServiceManager manager{Notifier::FromEnvironment(), std::nullopt};
  auto activation = TakeActivationSocket();
  if (!activation) {
    logger::Errorf("SetUp error: {}", activation.error().Text());
    return activation.error();
  }
  manager.listenFd = *activation;
  auto promReg = std::make_shared<expose::Registry>();
  auto srv = std::make_unique<Server>(name, version, config::CommandLine(), config::Config(), promReg, resolverFamilies,
                                      statistics, exitSignal, defaultScrapeTimeout(), std::move(manager));
  logger::Infof("{} version: {}\n", name, version);
  if (auto st = srv->SetUp(argc, argv); !st) {
    logger::Errorf("SetUp error: {}", st.error().Text());
    return st;
  }
  auto probe = newProbe(srv->CommonConfig(), *promReg);
  RaiseDescriptorLimit();
  // The serving task. It outlives this function when requests are still
  // running after the deadline; the process ends without waiting for them.
  std::thread([s = srv.get()] {
    if (auto st = s->Run(); !st) logger::Errorf("Run error: {}", st.error().Text());
    s->Exit();
  }).detach();
  if (probe) {
    if (auto st = probe->Start(); !st) logger::Errorf("Probe not started: {}", st.error().Text());
  }
  exitSignal->Wait();
  // First, and at once: no lookup goes out while the server stops.
  if (probe) probe->Stop();
  srv->Stop();
  logger::Info("Exit exporter server completed");
  utils::Status result = srv->Error() ? utils::Status(*srv->Error()) : utils::Status{};
  // The server and its threads are left to the end of the process: tearing
  // them down here would race the requests the deadline cut off.
  (void)srv.release();
  return result;
}

}  // namespace service
