#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "service/run.h"
#include "utils/fd.h"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION ""
#endif

int main(int argc, char** argv) {
  auto st = service::Run("tarvik", TARVIK_VERSION, argc, argv);
  int status = 0;
  if (!st) {
    std::fflush(stdout);
    // Nowhere is left to report a failing standard error.
    (void)utils::WriteAll(STDERR_FILENO, st.error().Text() + "\n");
    status = 1;
  }
  // Leave without running static destructors: requests cut off by the stop
  // deadline may still be running on other threads.
  std::fflush(nullptr);
  std::_Exit(status);
}
