// The web configuration file: TLS, extra response headers and basic auth for
// every route. Its format is the one Prometheus exporters share, so a fleet
// can hand the same file to each of them. Unlike the main configuration
// file, a web configuration that cannot be honoured stops start-up: serving
// plain HTTP to someone who asked for TLS would be worse than not serving.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace config {

enum class ClientAuth {
  NoClientCert,
  RequestClientCert,
  RequireAnyClientCert,
  VerifyClientCertIfGiven,
  RequireAndVerifyClientCert,
};

// Versions below 1.2 are never offered, whatever the file says.
enum class TlsVersion { Tls12, Tls13 };

// The most a certificate, key or client CA file may hold: 1 MiB, as the
// configuration file. A real chain or CA bundle is a few kilobytes to a few
// hundred; anything larger is a mistake, and reading and parsing it would
// cost memory and seconds.
inline constexpr std::size_t kMaxTlsFileBytes = std::size_t{1} << 20;

// The refusal of a file above kMaxTlsFileBytes: "<path>: larger than 1048576 bytes".
utils::Error TlsFileTooLarge(const std::string& path);

struct TlsServerConfig {
  std::string certFile;  // PEM certificate (chain)
  std::string keyFile;   // PEM private key, RSA or ECDSA
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  std::string clientCaFile;                    // PEM bundle; needed by the verifying kinds
  std::vector<std::string> clientAllowedSans;  // empty: any verified client
  TlsVersion minVersion = TlsVersion::Tls12;
  std::optional<TlsVersion> maxVersion;  // none: the highest the library offers
  // TLS 1.2 suites, already translated from the names the file uses to the
  // TLS library's names, in the file's order; empty: the library's defaults.
  std::vector<std::string> cipherSuites;
  // Key exchange groups, translated likewise (CurveP256 -> P-256, X25519 ->
  // X25519); empty: the library's defaults.
  std::vector<std::string> curvePreferences;
  bool preferServerCipherSuites = true;
};

struct WebConfig {
  std::string path;  // the file read, for messages
  std::optional<TlsServerConfig> tls;
  // Sent on every answer, in the file's order.
  std::vector<std::pair<std::string, std::string>> headers;
  // User name -> bcrypt hash; empty: no authentication.
  std::map<std::string, std::string> basicAuthUsers;
};

// Reads and checks the file at path. Relative file names in it are taken
// from the file's own folder. Every refusal is one line naming the file and
// the key: `web config file "/etc/x.yml": tls_server_config.cert_file: ...`.
// Refused: unknown or repeated keys at any level, values of the wrong type,
// a certificate, key or client CA file that cannot be opened for reading or
// holds more than kMaxTlsFileBytes, a certificate without its key or a key
// without its certificate, a verifying client_auth_type without
// client_ca_file, unknown names (version, cipher suite, curve, client-auth
// kind), min_version above max_version, a hash that is not bcrypt, headers
// the server must own. Whether the key belongs to the certificate is left to
// whoever loads them.
utils::Result<WebConfig> LoadWebConfig(const std::string& path);

// Whether a file the web configuration names can be read, as the error to
// report if not ("open /x: no such file or directory").
using FileCheck = std::function<utils::Status(const std::string& path)>;

// The same checks on a text already in memory; path names the file in
// messages and anchors relative file names. check replaces the look at the
// named files (for fuzzing); none looks at the files themselves.
utils::Result<WebConfig> DecodeWebConfig(std::string_view text, const std::string& path, const FileCheck& check = {});

// A name the file may use and what the TLS library calls it.
struct TlsName {
  std::string_view file;
  std::string_view library;
};
// The TLS 1.2 cipher suites and the curves the file may name.
std::span<const TlsName> CipherSuiteNames();
std::span<const TlsName> CurveNames();

}  // namespace config
