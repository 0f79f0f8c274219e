#include "entry/run.h"

#include <thread>

#include "expose/registry.h"
#include "logger/logger.h"
#include "server/exit_signal.h"
#include "server/server.h"

namespace entry {

utils::Status Run(const std::string& name, std::string version, int argc, char** argv) {
  logger::InitDefaultLog();                              // E1
  if (version.empty()) version = kDefaultVersion;        // E2
  auto registry = std::make_shared<expose::Registry>();  // E3
  auto exitSignal = std::make_shared<server::ExitSignal>();
  auto srv = server::NewServer(name, version, registry, exitSignal);  // E4
  logger::Infof("{} version: {}\n", name, version);                   // E5
  if (auto st = srv->SetUp(argc, argv); !st) {                        // E6
    logger::Errorf("SetUp error: {}", st.error().Text());
    return st;
  }
  // E7: the serving task. It outlives this function when requests are still
  // running after the deadline; the process ends without waiting for them.
  std::thread([s = srv.get()] {
    if (auto st = s->Run(); !st) {
      logger::Errorf("Run error: {}", st.error().Text());
      s->Error = st.error();
    }
    s->Exit();
  }).detach();
  exitSignal->Wait();                              // E8
  srv->Stop();                                     // E9
  logger::Info("Exit exporter server completed");  // E10
  utils::Status result = srv->Error ? utils::Status(*srv->Error) : utils::Status{};
  // The server and its threads are left to the end of the process: tearing
  // them down here would race the requests the deadline cut off.
  (void)srv.release();
  return result;
}

}  // namespace entry
