// Arbitrary bytes as a configuration file through the YAML decoder, into
// records shaped like the configuration and exporter settings records; the
// size text that comes out also goes through the byte-size parser.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/bytesize.h"
#include "config/yaml_decode.h"
#include "config/yaml_document.h"

namespace {

struct Record {
  std::string level, logPath, maxSize, address, metricsPath, scrapeUri;
  std::chrono::nanoseconds maxAge{0};
  std::int64_t port = 0;
  bool insecure = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = config::yaml::ParseFirstDocument(text);
  if (!doc) return 0;
  Record r;
  using config::Field;
  std::vector<Field> fields = {
      Field::Record("log", "log config",
                    {Field::Text("level", r.level), Field::Text("log_path", r.logPath),
                     Field::Text("max_size", r.maxSize), Field::Duration("max_age", r.maxAge)}),
      Field::Text("address", r.address),
      Field::Int("port", r.port),
      Field::Text("metricsPath", r.metricsPath),
      Field::Text("scrape_uri", r.scrapeUri),
      Field::Bool("insecure", r.insecure),
  };
  (void)config::Decode(*doc, "config", fields);
  (void)config::ParseByteSize(r.maxSize);
  return 0;
}
