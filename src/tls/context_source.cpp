#include "tls/context_source.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "config/file_source.h"
#include "logger/logger.h"
#include "utils/fd.h"
#include "utils/text.h"

namespace tls {

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's reason for the last failure on this thread, and an empty queue
// for the next call.
std::string OpenSslReason() {
  // ERR_get_error hands out the oldest entry first, so the loop ends with the newest one.
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown TLS library error";
  const char* reason = ERR_reason_error_string(last);
  if (reason != nullptr) return reason;
  // Some codes have no registered reason text; the generic form with the numeric code stands in
  // for it.
  std::array<char, 256> text{};
  ERR_error_string_n(last, text.data(), text.size());
  return text.data();
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

int VersionOf(config::TlsVersion v) { return v == config::TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

// OpenSSL takes cipher and group lists as one string with colons between the names: {"A", "B"}
// becomes "A:B".
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(':');
    out += item;
  }
  return out;
}

// The view borrows the certificate's bytes and is valid only while the string it came from lives.
// The length is explicit because ASN.1 strings may contain NUL bytes.
std::string_view AsView(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// True when the certificate names one of the allowed values among its
// subject alternative names: DNS name, e-mail address, URI or IP address
// (an IP compared as an address, so "::1" and "0::1" agree).
bool HasAllowedSan(X509* cert, const std::vector<std::string>& allowed) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // A certificate without the extension, or with one that does not decode, matches nothing.
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    int type = 0;
    const void* value = GENERAL_NAME_get0_value(name, &type);
    // This cast is right only for the four types handled below. Other kinds, such as directory
    // names, hold different structures, so text must not be read before type is checked.
    const auto* text = static_cast<const ASN1_STRING*>(value);
    if (type == GEN_DNS || type == GEN_EMAIL || type == GEN_URI) {
      for (const auto& want : allowed) {
        // Bytes are compared exactly: letter case counts, and an allowed "*.example.org" matches
        // only a certificate that carries that very text.
        if (AsView(text) == want) return true;
      }
    } else if (type == GEN_IPADD) {
      std::string_view raw = AsView(text);
      boost::asio::ip::address ip;
      // Addresses are stored as raw network-order bytes, 4 for IPv4 and 16 for IPv6: 127, 0, 0, 1
      // becomes 127.0.0.1.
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
        // The list mixes names and addresses, so an entry that does not parse as an address is
        // passed over, not reported.
        boost::system::error_code ec;
        auto parsed = boost::asio::ip::make_address(want, ec);
        if (!ec && parsed == ip) return true;
      }
    }
  }
  return false;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct InfosFree {
  void operator()(STACK_OF(X509_INFO) * infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
struct NamesStackFree {
  void operator()(STACK_OF(X509_NAME) * names) const { sk_X509_NAME_pop_free(names, X509_NAME_free); }
};

// A certificate, key or CA file's contents: from a regular file only (a FIFO
// or a device there is refused, not waited on), and never more than the
// bound, however large the file is or grows while it is read.
utils::Result<std::string> ReadTlsFile(const std::string& path) {
  auto content = config::ReadConfigFile(path, config::kMaxTlsFileBytes);
  if (!content) return content.error();
  if (content->size() > config::kMaxTlsFileBytes) return config::TlsFileTooLarge(path);
  return content;
}

// A read-only memory BIO over text, which must outlive it.
std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Whether the last failure is only the end of the PEM blocks.
bool AtEndOfPem() {
  const unsigned long last = ERR_peek_last_error();
  return ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
}

// A key that asks for a password has none to get: refused, and no prompt on
// a terminal, which a service has none of.
int NoPassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return -1; }

// The certificate, then the rest of the chain, from PEM text, as
// SSL_CTX_use_certificate_chain_file reads a file. A reason on failure.
std::optional<std::string> UseCertificateChain(SSL_CTX* h, const std::string& pem) {
  auto bio = MemoryBio(pem);
  if (!bio) return OpenSslReason();
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassword, nullptr));
  if (!leaf) return OpenSslReason();
  if (SSL_CTX_use_certificate(h, leaf.get()) != 1) return OpenSslReason();
  if (SSL_CTX_clear_chain_certs(h) != 1) return OpenSslReason();
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr)) {
    if (SSL_CTX_add0_chain_cert(h, next) != 1) {
      X509_free(next);
      return OpenSslReason();
    }
  }
  if (!AtEndOfPem()) return OpenSslReason();
  ERR_clear_error();
  return std::nullopt;
}

// Every certificate and CRL of a PEM bundle into the context's store, as
// SSL_CTX_load_verify_locations reads a file, and the certificates' subjects,
// each once, as the authorities named to clients (SSL_load_client_CA_file).
std::optional<std::string> UseClientCas(SSL_CTX* h, const std::string& pem) {
  auto bio = MemoryBio(pem);
  if (!bio) return OpenSslReason();
  std::unique_ptr<STACK_OF(X509_INFO), InfosFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, NoPassword, nullptr));
  if (!infos) return OpenSslReason();
  X509_STORE* store = SSL_CTX_get_cert_store(h);
  std::unique_ptr<STACK_OF(X509_NAME), NamesStackFree> names(sk_X509_NAME_new_null());
  if (!names) return OpenSslReason();
  // Kept sorted for the look-up; the list keeps the file's order.
  std::vector<const X509_NAME*> seen;
  int loaded = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->crl != nullptr) {
      if (X509_STORE_add_crl(store, info->crl) != 1) return OpenSslReason();
      ++loaded;
    }
    if (info->x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, info->x509) != 1) return OpenSslReason();
    ++loaded;
    const X509_NAME* subject = X509_get_subject_name(info->x509);
    auto before = [](const X509_NAME* a, const X509_NAME* b) { return X509_NAME_cmp(a, b) < 0; };
    auto at = std::lower_bound(seen.begin(), seen.end(), subject, before);
    if (at != seen.end() && X509_NAME_cmp(*at, subject) == 0) continue;
    X509_NAME* copy = X509_NAME_dup(subject);
    if (copy == nullptr || sk_X509_NAME_push(names.get(), copy) == 0) {
      X509_NAME_free(copy);
      return OpenSslReason();
    }
    seen.insert(at, copy);
  }
  if (loaded == 0) return std::string("no certificate or CRL found");
  SSL_CTX_set_client_CA_list(h, names.release());
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace

utils::Result<std::shared_ptr<ssl::context>> NewContext(const config::TlsServerConfig& config,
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
  auto chain = ReadTlsFile(config.certFile);
  if (!chain) return fail("cert_file", chain.error().Text());
  if (auto why = UseCertificateChain(h, *chain)) return fail("cert_file", fmt::format("{}: {}", config.certFile, *why));
  auto keyText = ReadTlsFile(config.keyFile);
  if (!keyText) return fail("key_file", keyText.error().Text());
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  {
    auto bio = MemoryBio(*keyText);
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
    // The key's text goes no further than this.
    OPENSSL_cleanse(keyText->data(), keyText->size());
  }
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
    auto cas = ReadTlsFile(config.clientCaFile);
    if (!cas) return fail("client_ca_file", cas.error().Text());
    // Also tells clients which authorities count, so they pick the right
    // certificate when they have several.
    if (auto why = UseClientCas(h, *cas)) {
      return fail("client_ca_file", fmt::format("{}: {}", config.clientCaFile, *why));
    }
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

ContextSource::ContextSource(config::TlsServerConfig config, std::string webConfigPath, ContextBuilder build)
    : config_(std::move(config)), path_(std::move(webConfigPath)), build_(std::move(build)) {}

ContextSource::~ContextSource() {
  // Not under the lock: the load takes it once more before it ends.
  if (loader_.joinable()) loader_.join();
}

utils::Result<std::shared_ptr<ContextSource>> NewContextSource(const config::TlsServerConfig& config,
                                                               std::string webConfigPath, ContextBuilder build) {
  std::shared_ptr<ContextSource> source(new ContextSource(config, std::move(webConfigPath), std::move(build)));
  // Looked at before reading, so that a change while reading shows next time.
  source->built_ = source->look();
  auto ctx = source->build_(source->config_, source->path_);
  if (!ctx) return ctx.error();
  source->current_ = std::move(*ctx);
  return source;
}

ContextSource::Stamps ContextSource::look() const {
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
  const Stamps now = look();
  std::lock_guard lock(mu_);
  if (loading_) return current_;
  // A load that is over has left the lock for good and has only its return
  // left: the join gives its stack back at once instead of at the next change.
  if (loader_.joinable()) loader_.join();
  if (now == built_ || (tried_ && *tried_ == now)) return current_;
  tried_ = now;
  try {
    loader_ = std::thread([this, now] { load(now); });
    loading_ = true;
  } catch (const std::exception& e) {
    // Reported once, as files that would not load are; a later change tries
    // again.
    logger::Errorf(
        "web config file \"{}\": cannot start reading the changed TLS files: {}; still serving the certificate "
        "loaded before",
        path_, e.what());
  }
  return current_;
}

void ContextSource::load(const Stamps& stamps) {
  auto ctx = build_(config_, path_);
  if (ctx) {
    std::lock_guard lock(mu_);
    current_ = *ctx;
    built_ = stamps;
    tried_.reset();
  }
  // Once the new context serves, so that whoever reads this line finds it
  // in force; and before the load counts as over, so that no connection
  // waits for the log to join this thread. One line per change: files that
  // would not load are not tried again until they change once more.
  if (!ctx) {
    logger::Errorf("{}; still serving the certificate loaded before", ctx.error().Text());
  } else {
    logger::Infof("web config file \"{}\": TLS certificate, key or client CA changed; loaded", path_);
  }
  std::lock_guard lock(mu_);
  loading_ = false;
}

}  // namespace tls
