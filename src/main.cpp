#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/options.h"
#include "entry/run.h"
#include "exporter/options.h"
#include "exporter/registry.h"
#include "metrics/metrics.h"
#include "server/options.h"
#include "systemd/systemd_resolved.h"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION ""
#endif

int main(int argc, char** argv) {
  // Registrations, in the order the option table and the collection order rely on.
  config::RegisterOptions();
  systemd::Init();
  exporter::RegisterOptions();
  exporter::InitDefaultRegistry();
  metrics::RegisterFamilies();
  server::RegisterOptions();

  auto st = entry::Run("tarvik", TARVIK_VERSION, argc, argv);
  int status = 0;
  if (!st) {
    std::string line = st.error().Text() + "\n";
    std::fflush(stdout);
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    status = 1;
  }
  // Leave without running static destructors: requests cut off by the stop
  // deadline may still be running on other threads.
  std::fflush(nullptr);
  std::_Exit(status);
}
