#include "config/config.h"

#include <sys/stat.h>

#include <vector>

#include "config/file_source.h"
#include "config/yaml_decode.h"
#include "config/yaml_document.h"

namespace config {
namespace {

using config::Field;

// Type names in type errors for the records themselves.
constexpr std::string_view kConfigTypeName = "config";
constexpr std::string_view kLogConfigTypeName = "log config";
constexpr std::string_view kSettingsTypeName = "settings";
constexpr std::string_view kStatisticsSourceTypeName = "statistics source";

// Fixed texts: operators' log searches and tests match them as they are.
constexpr const char* kReadFailedFormat = "Failed to read config file: {}";
constexpr const char* kParseFailedFormat = "Failed to parse config file: {}";
constexpr const char* kLoadedFormat = "Loaded config file from: {}";
constexpr const char* kLoadedLine = "CommonConfig file loaded";
constexpr const char* kNotFoundFormat = "{} file not found";
constexpr const char* kOpenFailedFormat = "Failed to open config file: {}";

// The first read knows only these keys; scrape_uri and insecure belong to
// the second.
std::vector<Field> configFields(Config& cfg) {
  return {
      Field::Record("log", kLogConfigTypeName,
                    {
                        Field::Text("level", cfg.Logging.Level),
                        Field::Text("log_path", cfg.Logging.LogPath),
                        Field::Text("max_size", cfg.Logging.MaxSize),
                        Field::Duration("max_age", cfg.Logging.MaxAge),
                    }),
      Field::Text("address", cfg.Address),
      Field::Int("port", cfg.Port),
      Field::Text("metricsPath", cfg.MetricsPath),
      // The first name is what null gives: the default.
      Field::Choice("statistics_source", kStatisticsSourceTypeName,
                    {std::string(kAutoSourceName), std::string(kToolSourceName), std::string(kDbusSourceName)},
                    cfg.StatisticsSource),
      Field::Text("web_config_file", cfg.WebConfigFile),
      Field::Bool("query_monitor", cfg.QueryMonitor),
  };
}

// The exporter settings' keys, with the types they would have in a record of
// them: their type errors are all the second read has to report.
utils::Status decodeSettings(const utils::Result<config::yaml::Document>& doc) {
  if (!doc) return doc.error();
  if (!doc->HasContent()) return utils::Error(utils::ErrorKind::EndOfInput, "EOF");
  std::string scrapeUri;
  bool insecure = false;
  return config::Decode(*doc, kSettingsTypeName,
                        {Field::Text("scrape_uri", scrapeUri), Field::Bool("insecure", insecure)});
}

}  // namespace

utils::Status DecodeConfig(Config& cfg, std::string_view text) {
  auto doc = config::yaml::ParseFirstDocument(text);
  if (!doc) return doc.error();
  return config::Decode(*doc, kConfigTypeName, configFields(cfg));
}

utils::Status DecodeSettings(std::string_view text) { return decodeSettings(config::yaml::ParseFirstDocument(text)); }

void LoadConfig(Config& cfg, const std::string& path) {
  auto content = config::ReadConfigFile(path, config::yaml::kMaxInputBytes);
  if (!content) {
    logger::Errorf(kReadFailedFormat, content.error().Text());
    logger::Info(kUseDefaultConfigLine);
    return;
  }
  // Apart from the rest: a mistake in the probe's settings costs the probe only.
  cfg.Probe = LoadProbe(*content);
  if (auto st = DecodeConfig(cfg, *content); !st) {
    logger::Errorf(kParseFailedFormat, st.error().Text());
    logger::Info(kUseDefaultConfigLine);
    return;
  }
  logger::Infof(kLoadedFormat, path);
  logger::Info(kLoadedLine);
}

utils::Status Unpack(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logger::Errorf(kNotFoundFormat, path);
    logger::Debug(kUseDefaultConfigLine);
    return {};
  }
  auto fd = config::OpenConfigFile(path);
  if (!fd) {
    logger::Errorf(kOpenFailedFormat, fd.error().Text());
    return fd.error();
  }
  // The first read refuses a file this large as a whole; refusing it here too
  // keeps the two reads from disagreeing when only its start is a document.
  if (::fstat(fd->Get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > config::yaml::kMaxInputBytes) {
    return config::yaml::InputTooLarge();
  }
  return decodeSettings(config::yaml::ParseFirstDocument(config::FdReader(fd->Get(), path)));
}

}  // namespace config
