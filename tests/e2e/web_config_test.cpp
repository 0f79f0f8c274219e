// The web configuration file seen from outside: a file that cannot be
// honoured stops start-up, basic auth guards every route before anything
// else runs, and the extra headers are on every answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "harness.h"
#include "missing_program.h"
#include "tls_certs.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// "prometheus:scrape-secret" and "other:scrape-secret", base64.
constexpr const char* kRightAuth = "Authorization: Basic cHJvbWV0aGV1czpzY3JhcGUtc2VjcmV0";
constexpr const char* kUnknownUserAuth = "Authorization: Basic b3RoZXI6c2NyYXBlLXNlY3JldA==";
// "prometheus:wrong", base64.
constexpr const char* kWrongAuth = "Authorization: Basic cHJvbWV0aGV1czp3cm9uZw==";
// bcrypt, cost 10, of "scrape-secret".
constexpr const char* kHash = "$2b$10$5zg7yJEkoWumjh58Yp1x1OIwq249nDGOI/gwWMChV/mimmAhxD1Y.";

TEST(WebConfig, FileThatCannotBeHonouredStopsStartUpWithOneLineNamingTheKey) {
  if (!tarvik_test::HaveProgram("openssl")) TARVIK_SKIP_MISSING("openssl is missing (package openssl)");
  const tarvik_test::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  struct Case {
    std::string file;  // empty: the web configuration file does not exist
    std::string wantInError;
  };
  const std::string tls = "tls_server_config:\n  cert_file: " + certs.Path("ecdsa.crt") + "\n";
  // A good certificate with comments after it, as PEM allows, past 1 MiB.
  const std::string big = certs.Path("big.crt");
  {
    std::ifstream in(certs.Path("ecdsa.crt"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (text.size() <= (std::size_t{1} << 20)) text += "# padding padding padding padding padding padding\n";
    std::ofstream(big) << text;
  }
  const Case cases[] = {
      {"", "no such file"},
      {"tls_server_config:\n  cert_file: x\n  colour: blue\n", "tls_server_config.colour"},
      {tls + "  key_file: " + certs.Path("rsa.key") + "\n", "tls_server_config.key_file: private key does not match"},
      {tls + "  key_file: " + certs.Path("ecdsa.key") + "\n  min_version: TLS11\n", "tls_server_config.min_version"},
      {"basic_auth_users:\n  prometheus: plain-text\n", "basic_auth_users"},
      {"tls_server_config:\n  cert_file: " + big + "\n  key_file: " + certs.Path("ecdsa.key") + "\n",
       "tls_server_config.cert_file: " + big + ": larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    const fs::path web = box.Dir() / "web.yml";
    if (!c.file.empty()) WriteFile(web, c.file);
    box.WriteConfig("web_config_file: " + web.string() + "\n");
    Process p(box, {"--config=" + box.ConfigPath().string()});
    EXPECT_EQ(p.Wait(), 1) << c.wantInError;
    const auto err = Lines(p.Stderr());
    ASSERT_FALSE(err.empty()) << c.wantInError;
    // The last line is the reason, naming the file and the key.
    EXPECT_THAT(err.back(), HasSubstr("web config file \"" + web.string() + "\"")) << c.wantInError;
    EXPECT_THAT(err.back(), HasSubstr(c.wantInError));
    EXPECT_LT(Connect(box.Port()), 0) << "listened despite " << c.wantInError;
    EXPECT_EQ(p.Stdout().find("Listening and serving"), std::string::npos);
  }
}

TEST(WebConfig, BasicAuthGuardsEveryRouteBeforeTheRateLimiter) {
  Sandbox box;
  box.WriteTool("");
  const fs::path web = box.Dir() / "web.yml";
  WriteFile(web, std::string("basic_auth_users:\n  prometheus: '") + kHash +
                     "'\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  box.WriteConfig("web_config_file: " + web.string() + "\n");
  // A bucket of two scrapes: unauthenticated requests must not take from it.
  Process p(box, {"--config=" + box.ConfigPath().string(), "--use_ratelimit", "--rate_limit_size=2",
                  "--rate_limit_interval=1h"});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();
  EXPECT_TRUE(WaitFor(box.LogPath(), "credentials travel in the clear"));

  for (const char* path : {"/", "/metrics", "/favicon.ico", "/no-such-page"}) {
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{}, {kWrongAuth}, {kUnknownUserAuth}, {"Authorization: Bearer x"}}) {
      auto res = Get(box.Port(), path, headers);
      EXPECT_EQ(res.status, 401) << path << " " << (headers.empty() ? "none" : headers[0]);
      EXPECT_EQ(res.Header("www-authenticate"), "Basic realm=\"tarvik\"") << path;
      EXPECT_EQ(res.Header("x-frame-options"), "deny") << path;
    }
  }
  EXPECT_EQ(box.ToolRuns(), 0) << "a refused request reached the metrics handler";
  // Both scrapes of the bucket are still there, then it is empty.
  for (int i = 0; i < 2; ++i) {
    auto res = Get(box.Port(), "/metrics", {kRightAuth});
    EXPECT_EQ(res.status, 200) << i;
    EXPECT_EQ(res.Header("x-frame-options"), "deny");
  }
  EXPECT_EQ(Get(box.Port(), "/metrics", {kRightAuth}).status, 429);
  EXPECT_EQ(Get(box.Port(), "/", {kRightAuth}).status, 200);
  EXPECT_EQ(Get(box.Port(), "/no-such-page", {kRightAuth}).status, 404);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A single TLS version, min_version and max_version the same: the service
// starts and serves that version, and no other.
TEST(WebConfig, OnePinnedTlsVersionIsServed) {
  for (const char* program : {"openssl", "curl"}) {
    if (!tarvik_test::HaveProgram(program)) {
      TARVIK_SKIP_MISSING(std::string(program) + " is missing (package " + program + ")");
    }
  }
  const tarvik_test::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  Sandbox box;
  box.WriteTool("");
  const fs::path web = box.Dir() / "web.yml";
  WriteFile(web, "tls_server_config:\n  cert_file: " + certs.Path("ecdsa.crt") +
                     "\n  key_file: " + certs.Path("ecdsa.key") + "\n  min_version: TLS13\n  max_version: TLS13\n");
  box.WriteConfig("web_config_file: " + web.string() + "\n");
  Process p(box, {"--config=" + box.ConfigPath().string()});
  ASSERT_TRUE(p.WaitListening(box.Port())) << p.Stderr();
  const std::string curl = "curl -sS --max-time 10 -o /dev/null -w '%{http_code}' --cacert " +
                           ShellQuoted(certs.Path("ca.crt")) + " https://127.0.0.1:" + std::to_string(box.Port()) +
                           "/ 2>&1 ";
  const auto [only13, served13] = Shell(curl + "--tlsv1.3 --tls-max 1.3");
  EXPECT_TRUE(served13) << only13;
  EXPECT_EQ(only13, "200");
  const auto [only12, served12] = Shell(curl + "--tlsv1.2 --tls-max 1.2");
  EXPECT_FALSE(served12) << only12;
  EXPECT_THAT(only12, HasSubstr("protocol version"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace e2e
