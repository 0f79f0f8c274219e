#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/run.h"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION ""
#endif

int main(int argc, char** argv) {
  auto st = service::Run("tarvik", TARVIK_VERSION, argc, argv);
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
