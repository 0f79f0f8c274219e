// The whole lifecycle of the process, from the console logger to the stop.
#pragma once

#include <string>

#include "utils/result.h"

namespace service {

// What an empty version text falls back to.
inline constexpr const char* kDefaultVersion = TARVIK_PROJECT_VERSION;

// Builds the service from its parts, sets it up, serves until SIGINT or
// SIGTERM and stops. Returns the set-up error, or the serving error after a
// stop.
utils::Status Run(const std::string& name, std::string version, int argc, char** argv);

}  // namespace service
