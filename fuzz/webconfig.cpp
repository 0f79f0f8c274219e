// Arbitrary bytes as a web configuration file through its reader. The named
// files are never looked at: a stand-in says which exist, so that inputs get
// past the file checks without the fuzzer opening paths it made up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/web_config.h"

namespace {

utils::Status fakeFiles(const std::string& path) {
  if (path.ends_with(".crt") || path.ends_with(".key") || path.ends_with(".pem")) return {};
  return utils::Error("open " + path + ": no such file or directory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = config::DecodeWebConfig(text, "/etc/tarvik/web.yml", fakeFiles);
  if (!got) {
    // Every refusal is one line that names the file.
    const std::string& message = got.error().Text();
    if (!message.starts_with("web config file \"/etc/tarvik/web.yml\": ")) std::abort();
    return 0;
  }
  // What was accepted holds only what the server can use as it is.
  if (got->tls) {
    if (got->tls->certFile.empty() || got->tls->keyFile.empty()) std::abort();
    if (got->tls->maxVersion && *got->tls->maxVersion < got->tls->minVersion) std::abort();
  }
  for (const auto& [name, value] : got->headers) {
    if (name.empty() || value.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  return 0;
}
