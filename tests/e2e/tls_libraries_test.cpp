// The TLS, crypto and crypt libraries seen from outside: the binary does not
// link them, a default instance never maps them, and one whose web
// configuration asks for TLS or basic auth maps them at start-up, or ends it
// in one line naming the library it cannot load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "missing_program.h"
#include "tls_certs.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr const char* kLibraries[] = {"libssl.so.3", "libcrypto.so.3", "libcrypt.so.1"};
// bcrypt, cost 10, of "scrape-secret".
constexpr const char* kHash = "$2b$10$5zg7yJEkoWumjh58Yp1x1OIwq249nDGOI/gwWMChV/mimmAhxD1Y.";

std::vector<std::string> mappedOf(pid_t pid) {
  std::vector<std::string> out;
  for (const char* lib : kLibraries) {
    if (MapsFile(pid, lib)) out.emplace_back(lib);
  }
  return out;
}

// A folder for LD_LIBRARY_PATH holding files the loader finds before the
// system's libraries and refuses.
struct BrokenLibraries {
  explicit BrokenLibraries(const Sandbox& box, std::vector<std::string> names) : dir(box.Dir() / "lib") {
    fs::create_directories(dir);
    for (const auto& name : names) WriteFile(dir / name, "");
  }
  std::string Env() const { return "LD_LIBRARY_PATH=" + dir.string(); }
  fs::path dir;
};

TEST(TlsLibraries, BinaryNeitherLinksNorExportsThem) {
  if (!tarvik_test::HaveProgram("readelf") || !tarvik_test::HaveProgram("nm")) {
    TARVIK_SKIP_MISSING("readelf or nm is missing (package binutils)");
  }
  const std::string needed = Shell(std::string("readelf -d ") + TARVIK_BINARY).first;
  ASSERT_THAT(needed, HasSubstr("(NEEDED)"));
  for (const char* lib : kLibraries) EXPECT_THAT(needed, ::testing::Not(HasSubstr(lib)));
  // The program's own definitions of the libraries' calls stay inside it:
  // exported, they would take the place of the libraries' own.
  const std::regex theirs(
      R"(^[0-9a-f]+ [A-Za-z] (SSL_|TLS_|EVP_|BIO_|ERR_|X509|OPENSSL_|CRYPTO_|ASN1_|GENERAL_|PEM_|crypt_))");
  for (const auto& line : Lines(Shell(std::string("nm -D --defined-only ") + TARVIK_BINARY).first)) {
    EXPECT_FALSE(std::regex_search(line, theirs)) << line;
  }
}

TEST(TlsLibraries, DefaultInstanceServesWithoutThem) {
  Sandbox box;
  box.WriteTool("");
  box.WriteConfig();
  // Broken copies first on the loader's path: an instance that opened any of
  // them would fail.
  const BrokenLibraries broken(box, {kLibraries[0], kLibraries[1], kLibraries[2]});
  Process p(box, {"--config=" + box.ConfigPath().string()}, {broken.Env()});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();
  EXPECT_EQ(Get(box.Port(), "/").status, 200);
  EXPECT_EQ(Get(box.Port(), "/metrics").status, 200);
  EXPECT_TRUE(mappedOf(p.Pid()).empty()) << "mapped: " << ::testing::PrintToString(mappedOf(p.Pid()));
  EXPECT_TRUE(p.Running());
}

TEST(TlsLibraries, TlsOrBasicAuthLoadsThemAtStartUpOrStopsIt) {
  if (!tarvik_test::HaveProgram("openssl")) TARVIK_SKIP_MISSING("openssl is missing (package openssl)");
  const tarvik_test::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  const std::string tls =
      "tls_server_config:\n  cert_file: " + certs.Path("ecdsa.crt") + "\n  key_file: " + certs.Path("ecdsa.key") + "\n";
  const std::string auth = std::string("basic_auth_users:\n  prometheus: '") + kHash + "'\n";
  struct Case {
    std::string name;
    std::string web;
    std::string broken;  // empty: none
  };
  const Case cases[] = {
      {"tls", tls, ""},
      {"basic auth", auth, ""},
      {"tls without libssl", tls, "libssl.so.3"},
      {"tls without libcrypto", tls, "libcrypto.so.3"},
      {"basic auth without libcrypt", auth, "libcrypt.so.1"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.WriteTool("");
    WriteFile(box.Dir() / "web.yml", c.web);
    box.WriteConfig("web_config_file: " + (box.Dir() / "web.yml").string() + "\n");
    std::vector<std::string> env;
    if (!c.broken.empty()) env.push_back(BrokenLibraries(box, {c.broken}).Env());
    Process p(box, {"--config=" + box.ConfigPath().string()}, env);
    if (c.broken.empty()) {
      ASSERT_TRUE(p.WaitListening(box.Port())) << c.name << ": " << p.Stderr();
      EXPECT_EQ(mappedOf(p.Pid()).size(), std::size(kLibraries))
          << c.name << ": mapped " << ::testing::PrintToString(mappedOf(p.Pid()));
      continue;
    }
    EXPECT_EQ(p.Wait(), 1) << c.name;
    const auto err = Lines(p.Stderr());
    ASSERT_FALSE(err.empty()) << c.name;
    // The loader's own reason for refusing the file.
    EXPECT_THAT(err.back(), HasSubstr("web config file \"" + (box.Dir() / "web.yml").string() +
                                      "\" asks for TLS or basic auth: cannot load " + c.broken + ": " +
                                      (box.Dir() / "lib" / c.broken).string() + ": file too short"))
        << c.name;
    EXPECT_EQ(p.Stdout().find("Listening and serving"), std::string::npos) << c.name;
    EXPECT_LT(Connect(box.Port()), 0) << c.name << ": listened";
  }
}

}  // namespace
}  // namespace e2e
