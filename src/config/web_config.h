// The web configuration file: TLS, extra response headers and basic auth for
// every route. Its format is the one Prometheus exporters share, so a fleet
// can hand the same file to each of them. Unlike the main configuration
// file, a web configuration that cannot be honoured stops start-up: serving
// plain HTTP to someone who asked for TLS would be worse than not serving.
#pragma once

#include <map>
#include <optional>
#include <string>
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

struct TlsServerConfig {
  std::string certFile;  // PEM certificate (chain)
  std::string keyFile;   // PEM private key, RSA or ECDSA
  ClientAuth clientAuth = ClientAuth::NoClientCert;
  std::string clientCaFile;                // PEM bundle; needed by the verifying kinds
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

}  // namespace config
