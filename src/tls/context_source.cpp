#include "tls/context_source.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "utils/fd.h"
#include "utils/text.h"

namespace tls {

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's reason for the last failure on this thread, and an empty queue
// for the next call.
std::string OpenSslReason() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown TLS library error";
  const char* reason = ERR_reason_error_string(last);
  if (reason != nullptr) return reason;
  std::array<char, 256> text{};
  ERR_error_string_n(last, text.data(), text.size());
  return text.data();
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

int VersionOf(config::TlsVersion v) { return v == config::TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(':');
    out += item;
  }
  return out;
}

std::string_view AsView(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// True when the certificate names one of the allowed values among its
// subject alternative names: DNS name, e-mail address, URI or IP address
// (an IP compared as an address, so "::1" and "0::1" agree).
bool HasAllowedSan(X509* cert, const std::vector<std::string>& allowed) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    int type = 0;
    const void* value = GENERAL_NAME_get0_value(name, &type);
    const auto* text = static_cast<const ASN1_STRING*>(value);
    if (type == GEN_DNS || type == GEN_EMAIL || type == GEN_URI) {
      for (const auto& want : allowed) {
        if (AsView(text) == want) return true;
      }
    } else if (type == GEN_IPADD) {
      std::string_view raw = AsView(text);
      boost::asio::ip::address ip;
      if (raw.size() == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), raw.data(), b.size());
        ip = boost::asio::ip::address_v4(b);
      } else if (raw.size() == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), raw.data(), b.size());
        ip = boost::asio::ip::address_v6(b);
      } else {
        continue;
      }
      for (const auto& want : allowed) {
        boost::system::error_code ec;
        auto parsed = boost::asio::ip::make_address(want, ec);
        if (!ec && parsed == ip) return true;
      }
    }
  }
  return false;
}

bool Readable(const std::string& path, std::string& why) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
  if (!f) {
    const int err = errno;
    why = fmt::format("open {}: {}", path, utils::ErrnoText(err, utils::Acronym::kLower));
    return false;
  }
  return true;
}

}  // namespace

utils::Result<std::shared_ptr<ssl::context>> BuildContext(const config::TlsServerConfig& config,
                                                          std::string_view webConfigPath) {
  auto fail = [&](std::string_view key, std::string_view what) {
    return utils::Error(fmt::format("web config file \"{}\": tls_server_config.{}: {}", webConfigPath, key, what));
  };
  ERR_clear_error();
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return utils::Error(fmt::format("web config file \"{}\": cannot set up TLS: {}", webConfigPath, e.what()));
  }
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_options(h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // One session ticket after a full TLS 1.3 handshake, not the library's two:
  // each is a sealed copy of the session in a record of its own, and a
  // scraper resumes one connection at a time, if it resumes at all.
  SSL_CTX_set_num_tickets(h, 1);

  // Versions: never below 1.2, whatever the library's own floor.
  SSL_CTX_set_min_proto_version(h, VersionOf(config.minVersion));
  if (config.maxVersion) {
    if (VersionOf(*config.maxVersion) < VersionOf(config.minVersion)) {
      return fail("max_version", "is below min_version");
    }
    SSL_CTX_set_max_proto_version(h, VersionOf(*config.maxVersion));
  }

  if (config.certFile.empty()) return fail("cert_file", "missing");
  if (config.keyFile.empty()) return fail("key_file", "missing");
  std::string why;
  if (!Readable(config.certFile, why)) return fail("cert_file", why);
  if (SSL_CTX_use_certificate_chain_file(h, config.certFile.c_str()) != 1) {
    return fail("cert_file", fmt::format("{}: {}", config.certFile, OpenSslReason()));
  }
  std::unique_ptr<std::FILE, FileCloser> keyFile(std::fopen(config.keyFile.c_str(), "r"));
  if (!keyFile) {
    const int err = errno;
    return fail("key_file", fmt::format("open {}: {}", config.keyFile, utils::ErrnoText(err, utils::Acronym::kLower)));
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("key_file", fmt::format("{}: {}", config.keyFile, OpenSslReason()));
  if (SSL_CTX_use_PrivateKey(h, key.get()) != 1 || SSL_CTX_check_private_key(h) != 1) {
    ERR_clear_error();
    return fail("key_file", "private key does not match the certificate");
  }

  if (!config.cipherSuites.empty() && SSL_CTX_set_cipher_list(h, Join(config.cipherSuites).c_str()) != 1) {
    return fail("cipher_suites", OpenSslReason());
  }
  if (!config.curvePreferences.empty() && SSL_CTX_set1_groups_list(h, Join(config.curvePreferences).c_str()) != 1) {
    return fail("curve_preferences", OpenSslReason());
  }
  if (config.preferServerCipherSuites) {
    SSL_CTX_set_options(h, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_CTX_clear_options(h, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }

  int mode = SSL_VERIFY_NONE;
  bool verifyChain = false;
  switch (config.clientAuth) {
    case config::ClientAuth::NoClientCert: break;
    case config::ClientAuth::RequestClientCert: mode = SSL_VERIFY_PEER; break;
    case config::ClientAuth::RequireAnyClientCert: mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; break;
    case config::ClientAuth::VerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      verifyChain = true;
      break;
    case config::ClientAuth::RequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      verifyChain = true;
      break;
  }
  if (verifyChain && config.clientCaFile.empty()) {
    return fail("client_ca_file", "needed to verify client certificates");
  }
  if (!config.clientCaFile.empty()) {
    if (!Readable(config.clientCaFile, why)) return fail("client_ca_file", why);
    if (SSL_CTX_load_verify_locations(h, config.clientCaFile.c_str(), nullptr) != 1) {
      return fail("client_ca_file", fmt::format("{}: {}", config.clientCaFile, OpenSslReason()));
    }
    // Tells clients which authorities count, so they pick the right
    // certificate when they have several.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.clientCaFile.c_str())) {
      SSL_CTX_set_client_CA_list(h, names);
    }
    ERR_clear_error();
  }
  if (mode != SSL_VERIFY_NONE) {
    // Sessions resumed under client authentication need to know which
    // settings they were made under.
    static constexpr unsigned char kSessionContext[] = "tarvik";
    SSL_CTX_set_session_id_context(h, kSessionContext, sizeof kSessionContext - 1);
    boost::system::error_code ec;
    ctx->set_verify_mode(mode, ec);
    ctx->set_verify_callback(
        [verifyChain, allowed = config.clientAllowedSans](bool preverified, ssl::verify_context& vc) {
          X509_STORE_CTX* store = vc.native_handle();
          // Without verification, an unknown issuer or an expired
          // certificate is no reason to refuse: the certificate is only
          // asked for (or required to be there).
          if (verifyChain && !preverified) return false;
          if (allowed.empty() || X509_STORE_CTX_get_error_depth(store) != 0) return true;
          if (HasAllowedSan(X509_STORE_CTX_get_current_cert(store), allowed)) return true;
          X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
          return false;
        },
        ec);
    if (ec) return fail("client_auth_type", utils::LowerFirst(ec.message()));
  }
  ERR_clear_error();
  return ctx;
}

bool ContextSource::FileStamp::operator==(const FileStamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
         mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
}

ContextSource::ContextSource(config::TlsServerConfig config, std::string webConfigPath)
    : config_(std::move(config)), path_(std::move(webConfigPath)) {}

utils::Result<std::shared_ptr<ContextSource>> NewContextSource(const config::TlsServerConfig& config,
                                                               std::string webConfigPath) {
  std::shared_ptr<ContextSource> source(new ContextSource(config, std::move(webConfigPath)));
  // Looked at before reading, so that a change while reading shows next time.
  source->built_ = source->Look();
  auto ctx = BuildContext(source->config_, source->path_);
  if (!ctx) return ctx.error();
  source->current_ = std::move(*ctx);
  return source;
}

ContextSource::Stamps ContextSource::Look() const {
  auto stamp = [](const std::string& path) {
    FileStamp s;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
  };
  return Stamps{stamp(config_.certFile), stamp(config_.keyFile), stamp(config_.clientCaFile)};
}

std::shared_ptr<ssl::context> ContextSource::ForNewConnection() {
  std::lock_guard lock(mu_);
  const Stamps now = Look();
  if (now == built_ || (failed_ && *failed_ == now)) return current_;
  auto ctx = BuildContext(config_, path_);
  if (!ctx) {
    logger::Errorf("{}; still serving the certificate loaded before", ctx.error().Text());
    failed_ = now;
    return current_;
  }
  logger::Infof("web config file \"{}\": TLS certificate, key or client CA changed; loaded", path_);
  current_ = std::move(*ctx);
  built_ = now;
  failed_.reset();
  return current_;
}

}  // namespace tls
