/*
 * Checks how the text of a web config file becomes a WebConfig or a one-line error. The fixture
 * fills a new folder with small certificate, key and CA files; load writes the text to web.yml
 * there and hands its path to LoadWebConfig, and the tests compare the fields or the error text.
 * Errors quote full paths, so the expected texts are built from the same folder. The last test
 * uses no files: it gives the translated suite and curve names to OpenSSL itself.
 */
#include "config/web_config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "config/temp_dir.h"
#include "config/yaml_document.h"

namespace {

using testing_config::TempDir;

// Form only: the reader never runs bcrypt.
const std::string kHashA = "$2y$10$" + std::string(22, 'a') + std::string(31, 'B');
// Both hashes come to 7 + 22 + 31 = 60 characters. This one has the other prefix, a cost with a
// leading zero, and the '.' and '/' that bcrypt's alphabet holds besides letters and digits.
const std::string kHashB = "$2b$04$" + std::string(22, '.') + std::string(31, '/');

// A folder holding what the files name; sub/ holds a second certificate for
// the relative-path cases.
class WebConfigFile : public ::testing::Test {
 protected:
  // Runs before each test, on a fixture object of its own, so no test sees another's files. The
  // contents are not PEM: the accepted cases load all the same, because loading does not parse
  // them.
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    dir_.Write("server.crt", "cert\n");
    dir_.Write("server.key", "key\n");
    dir_.Write("ca.crt", "ca\n");
    // Must come before sub/other.crt is written: an output stream does not create missing folders.
    dir_.Dir("sub");
    dir_.Write("sub/other.crt", "cert\n");
    dir_.Fifo("pipe.key");
    // At the bound, and one byte past it.
    dir_.Write("full.crt", std::string(config::kMaxTlsFileBytes, 'c'));
    // The refusal cases spell this bound out as 1048576 in their expected messages; a new value of
    // the constant has to be carried over there.
    dir_.Write("over.pem", std::string(config::kMaxTlsFileBytes + 1, 'c'));
  }

  std::string path() const { return dir_.Path("web.yml"); }
  // Opening web.yml for writing empties it first, so a loop can load one text after another and
  // nothing of the previous case remains.
  utils::Result<config::WebConfig> load(const std::string& text) const {
    return config::LoadWebConfig(dir_.Write("web.yml", text));
  }

  TempDir dir_;
};

// The shortest TLS section the tests load with success. It ends in a line break and its keys are
// indented by two spaces, so a case can append further keys of the same mapping as long as it
// indents them by two as well.
const std::string kTls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";

// Gives nearly every key at once, so that a value landing in the wrong field shows up. The client
// CA is an absolute path while certificate and key are relative, and one hash is plain YAML text
// while the other is quoted.
TEST_F(WebConfigFile, ReadsAFullFile) {
  auto got = load(kTls +
                  "  client_auth_type: RequireAndVerifyClientCert\n"
                  "  client_ca_file: " +
                  dir_.Path("ca.crt") +
                  "\n"
                  "  client_allowed_sans: [scraper.example, 10.0.0.7]\n"
                  "  min_version: TLS12\n"
                  "  max_version: TLS13\n"
                  "  cipher_suites:\n"
                  "    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
                  "    - TLS_AES_128_GCM_SHA256\n"  // 1.3: passed over
                  "    - TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305\n"
                  "    - TLS_RSA_WITH_AES_256_GCM_SHA384\n"
                  "  curve_preferences: [X25519, CurveP384]\n"
                  "  prefer_server_cipher_suites: false\n"
                  "http_server_config:\n"
                  "  http2: true\n"
                  "  headers:\n"
                  "    Strict-Transport-Security: max-age=31536000; includeSubDomains\n"
                  "    X-Frame-Options: deny\n"
                  "    X-Content-Type-Options: nosniff\n"
                  "basic_auth_users:\n"
                  "  alice: " +
                  kHashA + "\n  bob: '" + kHashB + "'\n");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result. The assertion must be fatal, since the lines below reach into the value.
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->path, path());
  ASSERT_TRUE(got->tls.has_value());
  const auto& tls = *got->tls;
  // The file says server.crt; what comes back is already joined to the folder of web.yml. The
  // absolute client_ca_file below comes back unchanged.
  EXPECT_EQ(tls.certFile, dir_.Path("server.crt"));
  EXPECT_EQ(tls.keyFile, dir_.Path("server.key"));
  EXPECT_EQ(tls.clientAuth, config::ClientAuth::RequireAndVerifyClientCert);
  EXPECT_EQ(tls.clientCaFile, dir_.Path("ca.crt"));
  EXPECT_EQ(tls.clientAllowedSans, (std::vector<std::string>{"scraper.example", "10.0.0.7"}));
  EXPECT_EQ(tls.minVersion, config::TlsVersion::Tls12);
  EXPECT_EQ(tls.maxVersion, config::TlsVersion::Tls13);
  // Four names go in and three come out, in the file's order and under OpenSSL's names:
  // TLS_RSA_WITH_AES_256_GCM_SHA384, for one, becomes AES256-GCM-SHA384.
  EXPECT_EQ(tls.cipherSuites, (std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305",
                                                        "AES256-GCM-SHA384"}));
  // X25519 has the same name on both sides, while CurveP384 has to become P-384.
  EXPECT_EQ(tls.curvePreferences, (std::vector<std::string>{"X25519", "P-384"}));
  EXPECT_FALSE(tls.preferServerCipherSuites);
  // A vector of pairs, so the order of the headers in the file is checked too, as is the case of
  // their names.
  EXPECT_EQ(got->headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
                              {"X-Frame-Options", "deny"},
                              {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(got->basicAuthUsers, (std::map<std::string, std::string>{{"alice", kHashA}, {"bob", kHashB}}));
}

TEST_F(WebConfigFile, WhatIsLeftOutTakesTheDefaults) {
  struct Case {
    std::string text;
    // Whether a TLS section must come out. One that is null or an empty mapping counts as not
    // given, rather than as one lacking its certificate.
    bool tls;
  };
  // A key set to ~, to nothing or to '' takes its default just like an absent key. The last case
  // has a certificate of exactly kMaxTlsFileBytes, which is still accepted; one byte more is among
  // the refusals below.
  const Case cases[] = {
      {"", false},
      {"# nothing asked\n", false},
      {"tls_server_config:\nhttp_server_config: {}\nbasic_auth_users:\n", false},
      {"tls_server_config: {}\n", false},
      {kTls, true},
      {kTls + "  min_version: ~\n  cipher_suites:\n  client_auth_type: ''\n", true},
      // Merge keys work as in the main configuration file.
      {"tls_server_config:\n  <<: {cert_file: server.crt, key_file: server.key}\n", true},
      {"tls_server_config:\n  cert_file: full.crt\n  key_file: server.key\n", true},
  };
  for (const auto& c : cases) {
    auto got = load(c.text);
    ASSERT_TRUE(got.ok()) << c.text << "\n" << got.error().Text();
    EXPECT_EQ(got->tls.has_value(), c.tls) << c.text;
    EXPECT_TRUE(got->headers.empty());
    EXPECT_TRUE(got->basicAuthUsers.empty());
    // Without a TLS section there is nothing to dereference, and the checks below would read an
    // empty optional.
    if (!got->tls) continue;
    EXPECT_EQ(got->tls->clientAuth, config::ClientAuth::NoClientCert);
    EXPECT_EQ(got->tls->minVersion, config::TlsVersion::Tls12);
    // No upper limit is reported as an empty optional, not as the highest version known.
    EXPECT_FALSE(got->tls->maxVersion.has_value());
    EXPECT_TRUE(got->tls->cipherSuites.empty());
    EXPECT_TRUE(got->tls->curvePreferences.empty());
    EXPECT_TRUE(got->tls->preferServerCipherSuites);
  }
}

TEST_F(WebConfigFile, RelativeFilesAreTakenFromTheFilesFolder) {
  // The working directory holds none of these files.
  const std::string file = dir_.Write("sub/web.yml",
                                      "tls_server_config:\n  cert_file: other.crt\n  key_file: ../server.key\n"
                                      "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ./../ca.crt\n");
  auto got = config::LoadWebConfig(file);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->tls->certFile, dir_.Path("sub/other.crt"));
  EXPECT_EQ(got->tls->keyFile, dir_.Path("sub/../server.key"));
  EXPECT_EQ(got->tls->clientCaFile, dir_.Path("sub/./../ca.crt"));

  // A bare file name anchors nothing: the names stay as written.
  auto bare = config::DecodeWebConfig("basic_auth_users: {a: " + kHashA + "}\n", "web.yml");
  ASSERT_TRUE(bare.ok()) << bare.error().Text();
  // Neither file exists, yet the error is about cert_file: the certificate is checked before the
  // key. The name appears as nope.crt, with no folder in front of it.
  auto missing = config::DecodeWebConfig("tls_server_config: {cert_file: nope.crt, key_file: k}\n", "web.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "web config file \"web.yml\": tls_server_config.cert_file: open nope.crt: no such file or directory");
}

// Each case is one text that must be refused, and the table also fixes which key gets the blame. A
// minimum above the maximum is reported at min_version even when max_version is written first, and
// a second cert_file that is also a list is reported as a repeat, not as a wrong type.
TEST_F(WebConfigFile, EachRefusalNamesTheFileAndTheKey) {
  struct Case {
    std::string text;
    // Dotted from the top level, with list positions counted from zero: the empty name in [a, '']
    // is at [1]. Names such as Bad Name or al:ice appear in quotes. Empty when the error concerns
    // the whole file.
    std::string key;   // what follows the file's name
    std::string says;  // a part of the rest
  };
  // Valid only together with a client_auth_type that verifies; appended to kTls alone it is itself
  // a refusal case.
  const std::string ca = "  client_ca_file: ca.crt\n";
  // The bcrypt cases are each wrong in one way. The $2x$ hash has the right length, 7 + 53 = 60,
  // so only its prefix can be refused, and the one cut to 59 characters has a good prefix and
  // lacks just the last character. The pair X-A and x-a shows that header names are compared
  // without regard to case, with the second spelling named in the error.
  const std::vector<Case> cases = {
      // Keys nobody knows, at every level.
      {"nonsense: 1\n", "nonsense", "unknown key"},
      {"rate_limit: {burst: 2}\n", "rate_limit", "unknown key"},
      {kTls + "  cert_path: x\n", "tls_server_config.cert_path", "unknown key"},
      {kTls + "  cert: |\n    -----BEGIN CERTIFICATE-----\n", "tls_server_config.cert", "use cert_file"},
      {"http_server_config:\n  http3: true\n", "http_server_config.http3", "unknown key"},
      {"basic_auth_users: {}\nbasic_auth_users: {}\n", "basic_auth_users", "given more than once"},
      {"[tls_server_config]\n", "", "the top level must be a mapping of keys, not a list"},
      {"tls_server_config: [cert_file]\n", "tls_server_config", "must be a mapping, not a list"},
      // Certificate and key.
      {"tls_server_config:\n  cert_file: server.crt\n", "tls_server_config.key_file", "cert_file is given without it"},
      {"tls_server_config:\n  key_file: server.key\n", "tls_server_config.cert_file", "key_file is given without it"},
      {"tls_server_config:\n  min_version: TLS13\n", "tls_server_config.cert_file", "missing"},
      {"tls_server_config:\n  cert_file: gone.crt\n  key_file: server.key\n", "tls_server_config.cert_file",
       "open " + dir_.Path("gone.crt") + ": no such file or directory"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: gone.key\n", "tls_server_config.key_file",
       "no such file or directory"},
      {"tls_server_config:\n  cert_file: sub\n  key_file: server.key\n", "tls_server_config.cert_file",
       "not a regular file"},
      // Refused without being opened: no writer would ever come.
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: pipe.key\n", "tls_server_config.key_file",
       "open " + dir_.Path("pipe.key") + ": not a regular file"},
      // Above the bound, refused before anything is read.
      {"tls_server_config:\n  cert_file: over.pem\n  key_file: server.key\n", "tls_server_config.cert_file",
       dir_.Path("over.pem") + ": larger than 1048576 bytes"},
      {"tls_server_config:\n  cert_file: server.crt\n  key_file: over.pem\n", "tls_server_config.key_file",
       dir_.Path("over.pem") + ": larger than 1048576 bytes"},
      {kTls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: over.pem\n",
       "tls_server_config.client_ca_file", dir_.Path("over.pem") + ": larger than 1048576 bytes"},
      {kTls + "  cert_file: [a]\n", "tls_server_config.cert_file", "given more than once"},
      {"tls_server_config:\n  cert_file: [a]\n  key_file: server.key\n", "tls_server_config.cert_file",
       "must be text, not a list"},
      // Client certificates.
      {kTls + "  client_auth_type: RequireAndVerifyClientCert\n", "tls_server_config.client_ca_file",
       "missing: client_auth_type RequireAndVerifyClientCert"},
      {kTls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: gone.crt\n",
       "tls_server_config.client_ca_file", "no such file or directory"},
      {kTls + ca, "tls_server_config.client_ca_file", "NoClientCert never asks"},
      {kTls + "  client_auth_type: RequireClientCert\n", "tls_server_config.client_auth_type",
       "unknown client auth type \"RequireClientCert\""},
      {kTls + "  client_auth_type: requireandverifyclientcert\n" + ca, "tls_server_config.client_auth_type",
       "unknown client auth type"},
      {kTls + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [a]\n",
       "tls_server_config.client_allowed_sans", "needs client_auth_type"},
      {kTls + "  client_auth_type: RequireAndVerifyClientCert\n" + ca + "  client_allowed_sans: [a, '']\n",
       "tls_server_config.client_allowed_sans[1]", "empty name"},
      // Versions, suites, curves.
      {kTls + "  min_version: TLS11\n", "tls_server_config.min_version", "TLS11 is not offered here"},
      {kTls + "  max_version: TLS10\n", "tls_server_config.max_version", "TLS10 is not offered here"},
      {kTls + "  min_version: SSL30\n", "tls_server_config.min_version", "unknown TLS version \"SSL30\""},
      {kTls + "  min_version: tls13\n", "tls_server_config.min_version", "unknown TLS version"},
      {kTls + "  max_version: TLS12\n  min_version: TLS13\n", "tls_server_config.min_version",
       "TLS13 is above max_version TLS12"},
      {kTls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, ECDHE-RSA-AES128-GCM-SHA256]\n",
       "tls_server_config.cipher_suites[1]", "unknown cipher suite \"ECDHE-RSA-AES128-GCM-SHA256\""},
      {kTls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n", "tls_server_config.cipher_suites[0]", "too weak"},
      {kTls + "  cipher_suites: TLS_RSA_WITH_AES_128_GCM_SHA256\n", "tls_server_config.cipher_suites",
       "must be a list, not \"TLS_RSA_WITH_AES_128_GCM_SHA256\""},
      {kTls + "  curve_preferences: [CurveP256, P-256]\n", "tls_server_config.curve_preferences[1]",
       "unknown curve \"P-256\""},
      {kTls + "  prefer_server_cipher_suites: 'true'\n", "tls_server_config.prefer_server_cipher_suites",
       "must be true or false"},
      // Headers.
      {"http_server_config:\n  headers:\n    Bad Name: x\n", "http_server_config.headers.\"Bad Name\"",
       "not a valid header name"},
      {"http_server_config:\n  headers:\n    X-A: \"a\\r\\nSet-Cookie: b\"\n", "http_server_config.headers.X-A",
       "line break"},
      {"http_server_config:\n  headers:\n    X-A: a\n    x-a: b\n", "http_server_config.headers.x-a",
       "given more than once"},
      {"http_server_config:\n  headers: [X-A]\n", "http_server_config.headers", "must be a mapping"},
      {"http_server_config:\n  http2: 2\n", "http_server_config.http2", "must be true or false"},
      // Users.
      {"basic_auth_users:\n  alice: secret\n", "basic_auth_users.alice", "not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $1$salt$hash\n", "basic_auth_users.alice", "not a bcrypt hash"},
      {"basic_auth_users:\n  alice: " + std::string("$2x$10$") + std::string(53, 'a') + "\n", "basic_auth_users.alice",
       "not a bcrypt hash"},
      {"basic_auth_users:\n  alice: " + kHashA.substr(0, 59) + "\n", "basic_auth_users.alice", "not a bcrypt hash"},
      {"basic_auth_users:\n  alice: [" + kHashA + "]\n", "basic_auth_users.alice", "must be text"},
      {"basic_auth_users:\n  \"al:ice\": " + kHashA + "\n", "basic_auth_users.\"al:ice\"", "colon"},
  };
  for (const auto& c : cases) {
    auto got = load(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    const std::string& text = got.error().Text();
    // For the key nonsense this gives the quoted path, then ": nonsense: ". With an empty key the
    // second colon goes too, so the message follows the path directly.
    const std::string head = "web config file \"" + path() + "\": " + (c.key.empty() ? "" : c.key + ": ");
    // Comparing the start, rather than searching for it, proves that nothing precedes the file's
    // name. substr shortens itself to a text that is too short, so such a case fails and does not
    // throw.
    EXPECT_EQ(text.substr(0, head.size()), head) << c.text << "\n" << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.text << "\n" << text;
    // An error has to fit on one line, even for the header whose value holds a carriage return and
    // a line feed.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

// The list has WWW-Authenticate in two spellings because the match must ignore case, while the
// error repeats the name as the file wrote it.
TEST_F(WebConfigFile, RefusesEveryHeaderTheServerMustOwn) {
  for (const char* name : {"Authorization", "WWW-Authenticate", "www-authenticate", "Proxy-Authenticate", "Set-Cookie",
                           "Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding", "Connection",
                           "Keep-Alive", "Upgrade", "Trailer", "TE", "Date", "Vary", "Server", "Location"}) {
    // X-Fine comes first and is acceptable, so the refusal is due to the second header and not to
    // the headers section as such.
    auto got = load(std::string("http_server_config:\n  headers:\n    X-Fine: 1\n    ") + name + ": x\n");
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().Text(), "web config file \"" + path() + "\": http_server_config.headers." + name +
                                      ": this header may not be set from the web config file");
  }
}

TEST_F(WebConfigFile, UnreadableOrMalformedFiles) {
  auto missing = config::LoadWebConfig(dir_.Path("none.yml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "web config file \"" + dir_.Path("none.yml") + "\": open " + dir_.Path("none.yml") +
                                        ": no such file or directory");
  // The list is never closed, so the YAML parser fails before any key is looked at.
  auto syntax = load("tls_server_config: [\n");
  ASSERT_FALSE(syntax.ok());
  // rfind with position 0 matches only at the very start. What follows the line number is the
  // parser's own wording and is left open.
  EXPECT_EQ(syntax.error().Text().rfind("web config file \"" + path() + "\": yaml: line 1: ", 0), 0u)
      << syntax.error().Text();
  // Two bytes, then the bound, then a line break: three bytes too many. The text is a single
  // comment, which would load as an empty file if it were shorter, so size is the only reason to
  // refuse it.
  auto big = load("# " + std::string(config::yaml::kMaxInputBytes, 'x') + "\n");
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Text().find("yaml: input is larger than"), std::string::npos);
}

// The translated names are handed to the TLS library as they are: each must
// be one it knows, alone, for TLS 1.2.
TEST(WebConfigNames, TheTlsLibraryKnowsEveryTranslatedName) {
  // The deleter is a function pointer, so it has to be passed along with the context; the type
  // alone would not supply it.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  for (const auto& suite : config::CipherSuiteNames()) {
    // One name at a time, because OpenSSL skips unknown names in a cipher list as long as another
    // one matches, and a joined list would hide a bad entry. This call covers the suites up to TLS
    // 1.2; those of 1.3 are set by a different one.
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), std::string(suite.library).c_str()), 1) << suite.file;
  }
  for (const auto& curve : config::CurveNames()) {
    // A group list fails as a whole on an unknown name, so setting each curve alone lets the
    // failure say which one it was.
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx.get(), std::string(curve.library).c_str()), 1) << curve.file;
  }
}

}  // namespace
