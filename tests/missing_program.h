// A test that needs a program scripts/deps installs (or a peer made of one).
// On a developer's machine without it, the test is skipped and says what to
// install. Where CI=true the program is meant to be there, and a skip would
// quietly hide that the test never ran, so there it fails instead.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarvik_test {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (std::string(ci) == "true" || std::string(ci) == "1");
}

// True when name is an executable file in a folder of PATH.
inline bool HaveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/' && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace tarvik_test

// Ends the test because `why` (a string: what is missing, and its package):
// skipped, or failed under CI=true.
#define TARVIK_SKIP_MISSING(why)                                                                 \
  do {                                                                                           \
    const std::string tarvik_missing_why_ = (why);                                               \
    if (::tarvik_test::InCi()) {                                                                 \
      GTEST_FAIL() << tarvik_missing_why_ << "\n(CI=true, and scripts/deps installs it: a skip " \
                   << "here would hide a test that never ran)";                                  \
    }                                                                                            \
    GTEST_SKIP() << tarvik_missing_why_;                                                         \
  } while (0)
