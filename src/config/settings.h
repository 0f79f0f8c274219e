// The exporter settings record: decoded from the configuration file's second
// read and then overridden from the command line.
#pragma once

#include <string>

namespace config {

struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

}  // namespace config
