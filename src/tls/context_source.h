// TLS contexts for the server, built from the web configuration's
// tls_server_config with OpenSSL. The certificate, key and client CA files
// are watched: a change is picked up by the next connection, and a change
// that does not load keeps the last good context in force.
#pragma once

#include <sys/types.h>

#include <boost/asio/ssl/context.hpp>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/web_config.h"
#include "http/tls_source.h"
#include "utils/result.h"

namespace tls {

// A context for the settings, the files read now. Errors name the web
// configuration file and the key whose value is at fault.
utils::Result<std::shared_ptr<boost::asio::ssl::context>> BuildContext(const config::TlsServerConfig& config,
                                                                       std::string_view webConfigPath);

class ContextSource : public http::TlsContextSource {
 public:
  // Looks at the files once (a stat each) and rebuilds when any changed.
  std::shared_ptr<boost::asio::ssl::context> ForNewConnection() override;

  // What identifies one version of a file: replaced, rewritten or touched,
  // one of these moves.
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileStamp& other) const;
  };
  struct Stamps {
    FileStamp cert, key, ca;
    bool operator==(const Stamps& other) const = default;
  };

 private:
  friend utils::Result<std::shared_ptr<ContextSource>> NewContextSource(const config::TlsServerConfig&, std::string);
  ContextSource(config::TlsServerConfig config, std::string webConfigPath);
  Stamps Look() const;

  const config::TlsServerConfig config_;
  const std::string path_;
  std::mutex mu_;  // guards what follows
  std::shared_ptr<boost::asio::ssl::context> current_;
  Stamps built_;                  // the files current_ was built from
  std::optional<Stamps> failed_;  // files that would not load, already reported
};

// The source of the settings, its first context built now: an error then is
// BuildContext's. Later rebuilds that fail keep the context that served.
utils::Result<std::shared_ptr<ContextSource>> NewContextSource(const config::TlsServerConfig& config,
                                                               std::string webConfigPath);

}  // namespace tls
