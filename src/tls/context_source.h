// TLS contexts for the server, built from the web configuration's
// tls_server_config with OpenSSL. The certificate, key and client CA files
// are watched: a change is picked up by the connections after it has been
// read, and a change that does not load keeps the last good context in force.
// Each file is read whole into memory, never more than config::kMaxTlsFileBytes
// of it, and only from a regular file; after start-up they are read and
// parsed on a thread of the source's own, never on the server's I/O thread.
#pragma once

#include <sys/types.h>

#include <boost/asio/ssl/context.hpp>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/web_config.h"
#include "http/tls_source.h"
#include "utils/result.h"

namespace tls {

// A context for the settings, the files read now. Errors name the web
// configuration file and the key whose value is at fault.
utils::Result<std::shared_ptr<boost::asio::ssl::context>> NewContext(const config::TlsServerConfig& config,
                                                                     std::string_view webConfigPath);

// How a source builds its contexts: NewContext, or a stand-in in tests.
using ContextBuilder = std::function<utils::Result<std::shared_ptr<boost::asio::ssl::context>>(
    const config::TlsServerConfig& config, std::string_view webConfigPath)>;

class ContextSource : public http::TlsContextSource {
 public:
  // Looks at the files once (a stat each), and when any changed has them read
  // and a context built on the loader thread; until that is done, and when
  // it fails, connections get the context in force. Never reads a file.
  std::shared_ptr<boost::asio::ssl::context> ForNewConnection() override;

  // Waits for a load under way.
  ~ContextSource() override;
  ContextSource(const ContextSource&) = delete;
  ContextSource& operator=(const ContextSource&) = delete;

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
  friend utils::Result<std::shared_ptr<ContextSource>> NewContextSource(const config::TlsServerConfig&, std::string,
                                                                        ContextBuilder);
  ContextSource(config::TlsServerConfig config, std::string webConfigPath, ContextBuilder build);
  Stamps look() const;
  // Builds a context from the files as they were at stamps; on the loader
  // thread.
  void load(const Stamps& stamps);

  const config::TlsServerConfig config_;
  const std::string path_;
  const ContextBuilder build_;
  std::mutex mu_;  // guards what follows
  std::shared_ptr<boost::asio::ssl::context> current_;
  Stamps built_;  // the files current_ was built from
  // Files being loaded, or that would not load and were reported: not tried
  // again until they change.
  std::optional<Stamps> tried_;
  bool loading_ = false;  // the loader thread is at work
  std::thread loader_;    // the last one started; joined before the next
};

// The source of the settings, its first context built now, on the calling
// thread: an error then is the builder's. Later rebuilds that fail keep the
// context that served.
utils::Result<std::shared_ptr<ContextSource>> NewContextSource(const config::TlsServerConfig& config,
                                                               std::string webConfigPath,
                                                               ContextBuilder build = NewContext);

}  // namespace tls
