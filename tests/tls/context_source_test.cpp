// The TLS settings of the web configuration, served by the HTTP server and
// checked with real clients (curl, Python's ssl module) over loopback.
#include "tls/context_source.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "logger/capture.h"
#include "missing_program.h"
#include "scratch_dir.h"
#include "tls_certs.h"
#include "utils/fd.h"

namespace tls {
namespace {

using namespace std::chrono_literals;
using config::ClientAuth;
using config::TlsServerConfig;
using config::TlsVersion;
using tarvik_test::TestCerts;

// Made on first use and shared by all tests in the process, since generating the keys and
// certificates takes many openssl runs. The folder is removed when the static object is destroyed
// at exit.
const TestCerts& Certs() {
  static const TestCerts certs;
  return certs;
}

struct Ran {
  // The wait status from pclose, not a plain exit code; 0 means the command succeeded, and -1 is
  // what stays when it could not be started.
  int status;
  std::string out;  // standard output and error
};

Ran RunCommand(const std::string& cmd) {
  Ran r{-1, ""};
  std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// A TLS client in Python: prints "OK <version> <serial> <status line>" or
// "ERR <reason>".
constexpr const char* kPythonClient = R"PY(
import socket, ssl, sys
port, ca, cert, key, maxv = sys.argv[1:6]
ctx = ssl.create_default_context(cafile=ca)
if cert:
    ctx.load_cert_chain(cert, key)
if maxv:
    ctx.maximum_version = ssl.TLSVersion[maxv]
try:
    with socket.create_connection(("127.0.0.1", int(port)), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            serial = s.getpeercert()["serialNumber"]
            s.sendall(b"GET /py HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            print("OK", s.version(), serial, data.split(b"\r\n")[0].decode())
except (ssl.SSLError, OSError) as e:
    print("ERR", e)
)PY";

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looked up before the first call to Certs(), which itself needs openssl.
    for (const char* program : {"openssl", "curl", "python3"}) {
      if (!tarvik_test::HaveProgram(program)) {
        TARVIK_SKIP_MISSING(std::string(program) + " not found (package " + program + ")");
      }
    }
    ASSERT_TRUE(Certs().ok()) << "could not make the test certificates";
    script_ = Certs().Path("client.py");
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python reads it.
    std::ofstream(script_) << kPythonClient;
  }

  void TearDown() override {
    // Shutdown comes first because it is what lets Serve() return. The wait afterwards has a
    // limit, so a server that keeps running is reported as a failure.
    for (auto& s : servers_) {
      (void)s.server->Shutdown(std::chrono::steady_clock::now() + 10s);
      if (s.serving.valid()) {
        EXPECT_EQ(s.serving.wait_for(30s), std::future_status::ready);
      }
    }
  }

  static TlsServerConfig Config(const std::string& name = "rsa") {
    TlsServerConfig c;
    c.certFile = Certs().Path(name + ".crt");
    c.keyFile = Certs().Path(name + ".key");
    return c;
  }

  // Serves "hello" over TLS with the settings; the port, 0 on failure.
  unsigned short Serve(const TlsServerConfig& config) {
    auto source = NewContextSource(config, "web.yml");
    EXPECT_TRUE(source.ok()) << source.error().Text();
    if (!source) return 0;
    http::ServerOptions options;
    options.tls = *source;
    auto handler = [](const http::Request& req, http::Reply reply) {
      http::Response res{http::Status::ok, req.version()};
      res.body() = "hello";
      reply(std::move(res));
    };
    Running r{std::make_unique<http::Server>("127.0.0.1:0", handler, options), {}};
    if (!r.server->Listen().ok()) return 0;
    const unsigned short port = r.server->Port();
    r.serving = std::async(std::launch::async, [s = r.server.get()] { return s->Serve(); });
    servers_.push_back(std::move(r));
    return port;
  }

  static Ran Curl(unsigned short port, const std::string& args) {
    // With --cacert curl verifies the server too, which works because the test certificates name
    // 127.0.0.1. -sS drops the progress meter but keeps error messages, so a good run prints
    // exactly "hello" and a failed one says why.
    return RunCommand("curl -sS --max-time 10 --cacert " + Certs().Path("ca.crt") + " " + args +
                      " https://127.0.0.1:" + std::to_string(port) + "/");
  }

  // The Python client's line, with the client certificate named (or none)
  // and the highest version it offers ("TLSv1_2"; empty: its default).
  std::string Python(unsigned short port, const std::string& client = "", const std::string& maxVersion = "") {
    // The quoted empty string keeps its place in the script's argument list; without it the later
    // arguments would move up by one.
    const std::string cert = client.empty() ? "''" : Certs().Path(client + ".crt");
    const std::string key = client.empty() ? "''" : Certs().Path(client + ".key");
    Ran r = RunCommand("python3 " + script_ + " " + std::to_string(port) + " " + Certs().Path("ca.crt") + " " + cert +
                       " " + key + " '" + maxVersion + "'");
    return r.out;
  }

  struct Running {
    std::unique_ptr<http::Server> server;
    // Declared after server so that it is destroyed first: the future of std::async waits for its
    // task, and that task still uses the server.
    std::future<utils::Status> serving;
  };
  std::vector<Running> servers_;
  std::string script_;
};

TEST_F(TlsTest, RefusesSettingsItCannotServe) {
  const std::string missing = Certs().Path("missing.crt");
  struct Case {
    const char* name;
    std::function<void(TlsServerConfig&)> change;
    std::string error;  // the whole message, or its start when it ends in ':'
  };
  const Case cases[] = {
      {"no certificate file", [&](auto& c) { c.certFile = missing; },
       "web config file \"web.yml\": tls_server_config.cert_file: open " + missing + ": no such file or directory"},
      {"key of another certificate", [](auto& c) { c.keyFile = Certs().Path("ecdsa.key"); },
       "web config file \"web.yml\": tls_server_config.key_file: private key does not match the certificate"},
      {"certificate as key", [](auto& c) { c.keyFile = Certs().Path("ca.crt"); },
       "web config file \"web.yml\": tls_server_config.key_file:"},
      {"not a certificate", [](auto& c) { c.certFile = Certs().Path("rsa.key"); },
       "web config file \"web.yml\": tls_server_config.cert_file:"},
      {"unknown cipher", [](auto& c) { c.cipherSuites = {"NO-SUCH-CIPHER"}; },
       "web config file \"web.yml\": tls_server_config.cipher_suites:"},
      {"unknown group", [](auto& c) { c.curvePreferences = {"P-999"}; },
       "web config file \"web.yml\": tls_server_config.curve_preferences:"},
      {"verifying without a CA", [](auto& c) { c.clientAuth = ClientAuth::RequireAndVerifyClientCert; },
       "web config file \"web.yml\": tls_server_config.client_ca_file: needed to verify client certificates"},
      {"max below min",
       [](auto& c) {
         c.minVersion = TlsVersion::Tls13;
         c.maxVersion = TlsVersion::Tls12;
       },
       "web config file \"web.yml\": tls_server_config.max_version: is below min_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerConfig config = Config();
    c.change(config);
    auto source = NewContextSource(config, "web.yml");
    ASSERT_FALSE(source.ok());
    if (c.error.ends_with(':')) {
      EXPECT_TRUE(source.error().Text().starts_with(c.error)) << source.error().Text();
      EXPECT_GT(source.error().Text().size(), c.error.size() + 1) << "says why";
    } else {
      EXPECT_EQ(source.error().Text(), c.error);
    }
  }
}

// Each kind of client authentication, with no client certificate, one the
// CA signed and a self-signed one, through curl.
TEST_F(TlsTest, ClientAuthTypes) {
  struct Case {
    ClientAuth auth;
    // In the order of the entries in tries below.
    bool none, signedByCa, selfSigned;  // accepted?
  };
  const Case cases[] = {
      {ClientAuth::NoClientCert, true, true, true},
      {ClientAuth::RequestClientCert, true, true, true},
      {ClientAuth::RequireAnyClientCert, false, true, true},
      {ClientAuth::VerifyClientCertIfGiven, true, true, false},
      {ClientAuth::RequireAndVerifyClientCert, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.auth));
    TlsServerConfig config = Config("ecdsa");
    config.clientAuth = c.auth;
    // Set for all five kinds, also those that do not verify. A self-signed certificate accepted
    // under RequireAnyClientCert is thus accepted because of the kind, not because a CA was
    // lacking.
    config.clientCaFile = Certs().Path("ca.crt");
    const unsigned short port = Serve(config);
    ASSERT_NE(port, 0);
    const std::pair<std::string, bool> tries[] = {
        {"", c.none},
        {"--cert " + Certs().Path("client.crt") + " --key " + Certs().Path("client.key"), c.signedByCa},
        {"--cert " + Certs().Path("self.crt") + " --key " + Certs().Path("self.key"), c.selfSigned},
    };
    for (const auto& [args, accepted] : tries) {
      Ran r = Curl(port, args);
      // Both status and body count, because in TLS 1.3 a client can finish its side of the
      // handshake before the server rejects its certificate, and then sees the error only when it
      // reads.
      EXPECT_EQ(r.status == 0 && r.out == "hello", accepted) << args << ": " << r.status << " " << r.out;
    }
  }
}

// A verified client certificate must carry an allowed name; Python's client.
TEST_F(TlsTest, AllowedSans) {
  // One match between the certificate's names and the allowed list is enough: "nobody.example"
  // matches nothing, but the e-mail name next to it lets the client in.
  struct Case {
    std::vector<std::string> allowed;
    std::string client;
    bool accepted;
  };
  const Case cases[] = {
      {{"client.example"}, "client", true},
      {{"client.example"}, "other", false},
      {{"nobody.example", "ops@client.example"}, "client", true},
      {{"10.0.0.7"}, "client", true},
      {{"10.0.0.8", "other.example"}, "client", false},
      {{"client.example"}, "self", false},  // the name is there, the signature is not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + " against " + c.allowed.front());
    TlsServerConfig config = Config();
    config.clientAuth = ClientAuth::RequireAndVerifyClientCert;
    config.clientCaFile = Certs().Path("ca.crt");
    config.clientAllowedSans = c.allowed;
    const unsigned short port = Serve(config);
    ASSERT_NE(port, 0);
    const std::string line = Python(port, c.client);
    // An accepted line looks like "OK TLSv1.3 1001 HTTP/1.1 200 OK", so both ends are checked and
    // the version and serial between them are left open.
    EXPECT_EQ(line.starts_with("OK ") && line.ends_with(" HTTP/1.1 200 OK\n"), c.accepted) << line;
  }
}

TEST_F(TlsTest, VersionsCiphersAndGroups) {
  TlsServerConfig ciphers = Config("ecdsa");
  // Both are TLS 1.2 suites for ECDSA keys, hence the ecdsa certificate. TLS 1.3 has suites of its
  // own, and Python still gets 1.3 from this server below. No minimum version is set here, so the
  // refusals of 1.0 and 1.1 test the default.
  ciphers.cipherSuites = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"};
  TlsServerConfig only13 = Config();
  only13.minVersion = TlsVersion::Tls13;
  TlsServerConfig only12 = Config();
  only12.maxVersion = TlsVersion::Tls12;
  TlsServerConfig p384 = Config("ecdsa");
  // This governs the key exchange, not the certificate: the ecdsa key is on P-256 and still serves
  // a client that offers only P-384.
  p384.curvePreferences = {"P-384"};
  const unsigned short withCiphers = Serve(ciphers), with13 = Serve(only13), with12 = Serve(only12),
                       withP384 = Serve(p384);
  ASSERT_TRUE(withCiphers && with13 && with12 && withP384);

  struct Case {
    unsigned short port;
    std::string args;
    bool accepted;
    const char* refusal;  // what the client is told, when refused
  };
  // SECLEVEL=0 lets the client offer TLS 1.1 at all, so the refusal is the
  // server's.
  const Case cases[] = {
      {withCiphers, "", true, ""},
      {withCiphers, "--tlsv1.1 --tls-max 1.1 --ciphers DEFAULT@SECLEVEL=0", false, "protocol version"},
      {withCiphers, "--tlsv1 --tls-max 1.0 --ciphers DEFAULT@SECLEVEL=0", false, "protocol version"},
      {withCiphers, "--tls-max 1.2 --ciphers ECDHE-ECDSA-AES256-GCM-SHA384", false, "handshake failure"},
      {withCiphers, "--tls-max 1.2 --ciphers ECDHE-ECDSA-CHACHA20-POLY1305", true, ""},
      {with13, "--tls-max 1.2", false, "protocol version"},
      {with13, "--tlsv1.3", true, ""},
      {with12, "--tlsv1.3", false, "protocol version"},
      {with12, "--tls-max 1.2", true, ""},
      {withP384, "--curves X25519", false, "handshake failure"},
      {withP384, "--curves P-384", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = Curl(c.port, c.args);
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, "hello");
    } else {
      EXPECT_NE(r.status, 0) << r.out;
      // Looking for the reason keeps an unrelated failure, such as a refused connection, from
      // passing as the expected refusal.
      EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
    }
  }
  // What Python's client negotiates by default, and under a 1.2 ceiling.
  EXPECT_TRUE(Python(with12).starts_with("OK TLSv1.2 ")) << Python(with12);
  EXPECT_TRUE(Python(withCiphers).starts_with("OK TLSv1.3 ")) << Python(withCiphers);
  // The same 1.2 ceiling on the client succeeds here and fails on the next line, where the
  // server's minimum is 1.3.
  EXPECT_TRUE(Python(withCiphers, "", "TLSv1_2").starts_with("OK TLSv1.2 "));
  EXPECT_TRUE(Python(with13, "", "TLSv1_2").starts_with("ERR ")) << Python(with13, "", "TLSv1_2");
}

// A full TLS 1.3 handshake ends with one session ticket, and a client that
// keeps it resumes with it; under TLS 1.2 the client resumes as before.
TEST_F(TlsTest, OneSessionTicketThatResumes) {
  const unsigned short port = Serve(Config("ecdsa"));
  ASSERT_NE(port, 0);
  const std::string session = Certs().Path("session.pem");
  // The request makes the client read on until the close, so every ticket
  // the server sends is in its output.
  auto connect = [&](const std::string& args) {
    return RunCommand(
               "printf 'GET / HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
               "openssl s_client -connect 127.0.0.1:" +
               std::to_string(port) + " -servername localhost -CAfile " + Certs().Path("ca.crt") + " -msg -ign_eof " +
               args)
        .out;
  };
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* version;
    std::size_t tickets;  // "NewSessionTicket" in the full handshake's output
    const char* reused;
  };
  // TLS 1.2 carries its one ticket in the handshake itself.
  const Case cases[] = {{"-tls1_3", 1, "Reused, TLSv1.3"}, {"-tls1_2", 1, "Reused, TLSv1.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::filesystem::remove(session);
    const std::string full = connect(std::string(c.version) + " -sess_out " + session);
    EXPECT_NE(full.find("HTTP/1.1 200 OK"), std::string::npos) << full;
    EXPECT_NE(full.find("New, TLSv1."), std::string::npos) << full;
    EXPECT_EQ(count(full, "NewSessionTicket"), c.tickets) << full;
    const std::string again = connect(std::string(c.version) + " -sess_in " + session);
    EXPECT_NE(again.find(c.reused), std::string::npos) << again;
    EXPECT_NE(again.find("HTTP/1.1 200 OK"), std::string::npos) << again;
  }
}

// New files are served once read; files that do not load keep the last good
// certificate in force until good ones arrive, and each change is one log
// line. A file above 1 MiB is refused unread, and a FIFO in a file's place
// unopened: neither holds a connection. The first connection after a change
// has the files read (off the I/O thread, so it may still get the old
// certificate); the test then waits for the load's line.
TEST_F(TlsTest, RotatesCertificatesWhileRunning) {
  namespace fs = std::filesystem;
  const std::string live = Certs().Path("live");
  fs::create_directories(live);
  auto put = [&](const std::string& from, const std::string& to) {
    // Written aside and renamed in, as deployment tools replace files.
    fs::copy_file(from, live + "/next", fs::copy_options::overwrite_existing);
    fs::rename(live + "/next", live + "/" + to);
  };
  auto putText = [&](const std::string& text, const std::string& to) {
    std::ofstream(live + "/next") << text;
    fs::rename(live + "/next", live + "/" + to);
  };
  put(Certs().Path("rsa.crt"), "tls.crt");
  put(Certs().Path("rsa.key"), "tls.key");
  TlsServerConfig config;
  config.certFile = live + "/tls.crt";
  config.keyFile = live + "/tls.key";
  logger::ScopedCapture capture;
  const unsigned short port = Serve(config);
  ASSERT_NE(port, 0);
  auto serial = [&] {
    std::string line = Python(port);
    // "OK TLSv1.3 1001 HTTP/1.1 200 OK"
    std::size_t at = line.find(' ', 3);
    return line.starts_with("OK ") ? line.substr(at + 1, line.find(' ', at + 1) - at - 1) : line;
  };
  EXPECT_EQ(serial(), TestCerts::kRsaSerial);

  // A good certificate with comments after it, as PEM allows, to one byte
  // past the bound.
  const std::string oversized = [] {
    std::ifstream in(Certs().Path("rsa.crt"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (text.size() <= config::kMaxTlsFileBytes) text += "# padding padding padding padding padding padding\n";
    return text;
  }();
  const std::string fifo = live + "/fifo";
  struct Step {
    const char* name;
    std::function<void()> change;
    const char* served;
    std::string logged;  // a part of the load's one line
  };
  const std::string loaded = "TLS certificate, key or client CA changed; loaded";
  const std::string kept = "still serving the certificate loaded before";
  const Step steps[] = {
      {"new pair",
       [&] {
         put(Certs().Path("ecdsa.crt"), "tls.crt");
         put(Certs().Path("ecdsa.key"), "tls.key");
       },
       TestCerts::kEcdsaSerial, loaded},
      {"broken certificate", [&] { putText("-----BEGIN CERTIFICATE-----\nnot one\n", "tls.crt"); },
       TestCerts::kEcdsaSerial, "tls_server_config.cert_file: " + live + "/tls.crt: "},
      {"certificate without its key", [&] { put(Certs().Path("spare.crt"), "tls.crt"); }, TestCerts::kEcdsaSerial,
       "private key does not match the certificate; " + kept},
      {"certificate removed", [&] { fs::remove(live + "/tls.crt"); }, TestCerts::kEcdsaSerial,
       "open " + live + "/tls.crt: no such file or directory; " + kept},
      {"the key arrives too",
       [&] {
         put(Certs().Path("spare.crt"), "tls.crt");
         put(Certs().Path("spare.key"), "tls.key");
       },
       TestCerts::kSpareSerial, loaded},
      {"a good pair whose certificate file is above 1 MiB",
       [&] {
         putText(oversized, "tls.crt");
         put(Certs().Path("rsa.key"), "tls.key");
       },
       TestCerts::kSpareSerial, live + "/tls.crt: larger than 1048576 bytes; " + kept},
      {"a FIFO in the certificate's place",
       [&] {
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         fs::rename(fifo, live + "/tls.crt");
       },
       TestCerts::kSpareSerial, "open " + live + "/tls.crt: not a regular file; " + kept},
      {"good files again", [&] { put(Certs().Path("rsa.crt"), "tls.crt"); }, TestCerts::kRsaSerial, loaded},
  };
  std::string previous = TestCerts::kRsaSerial;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const std::size_t before = capture.Messages().size();
    s.change();
    const std::string first = serial();
    // A reader stuck on the FIFO (it would hold every connection) is let go,
    // as often as it comes back: the open succeeds only while someone has it
    // open for reading.
    bool waitedOnFifo = false;
    auto letGo = [&] {
      struct stat st {};
      if (::stat((live + "/tls.crt").c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
      if (utils::Fd writer(::open((live + "/tls.crt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); writer) {
        waitedOnFifo = true;
      }
    };
    std::vector<std::string> lines;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         (lines = capture.Messages()).size() == before && std::chrono::steady_clock::now() < until;) {
      letGo();
      std::this_thread::sleep_for(5ms);
    }
    letGo();
    EXPECT_FALSE(waitedOnFifo) << "something waited on the FIFO";
    ASSERT_EQ(lines.size(), before + 1) << "the change was not logged once";
    EXPECT_NE(lines.back().find(s.logged), std::string::npos) << lines.back();
    EXPECT_TRUE(first == s.served || first == previous) << "the first connection got " << first;
    EXPECT_EQ(serial(), s.served);
    EXPECT_EQ(serial(), s.served) << "a second connection after the change";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl(port, "").out, "hello") << "connection " << i + 3;
    EXPECT_EQ(capture.Messages().size(), before + 1) << "more lines for the same change";
    previous = s.served;
  }
}

// A load that takes its time holds no connection: while the builder is held,
// connections get the context in force at once, a second change starts no
// second load, and once the load is done the new context serves. Files of
// no use to TLS stand in for the certificate and key: the builder does not
// read them, the source only looks at them.
TEST(ContextSource, ConnectionsNeverWaitForALoad) {
  namespace fs = std::filesystem;
  const tarvik_test::ScratchDir scratch("tarvik-tls");
  ASSERT_FALSE(scratch.Path().empty());
  const std::string dir = scratch.Path().string();
  auto touch = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/next") << text;
    fs::rename(dir + "/next", dir + "/" + name);
  };
  touch("tls.crt", "one");
  touch("tls.key", "one");
  TlsServerConfig config;
  config.certFile = dir + "/tls.crt";
  config.keyFile = dir + "/tls.key";

  std::mutex mu;
  std::condition_variable cv;
  int builds = 0;
  bool open = false;
  auto build = [&](const TlsServerConfig&,
                   std::string_view) -> utils::Result<std::shared_ptr<boost::asio::ssl::context>> {
    std::unique_lock lock(mu);
    ++builds;
    cv.notify_all();
    // The first build, at creation, passes; the later ones wait to be let go.
    if (builds > 1) cv.wait_for(lock, 30s, [&] { return open; });
    return std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  };
  logger::ScopedCapture capture;
  auto made = NewContextSource(config, "web.yml", build);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<ContextSource> source = *made;
  const auto first = source->ForNewConnection();
  ASSERT_NE(first, nullptr);

  touch("tls.crt", "two");
  auto asked = std::async(std::launch::async, [&] { return source->ForNewConnection(); });
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready) << "a connection waited for the load";
  EXPECT_EQ(asked.get(), first);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return builds == 2; })) << "no load started";
  }
  touch("tls.key", "two");
  EXPECT_EQ(source->ForNewConnection(), first);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(builds, 2) << "a second load while the first was held";
    open = true;
  }
  cv.notify_all();

  // The held load took the files as they were before the key changed: the
  // key's change has them loaded once more.
  std::shared_ptr<boost::asio::ssl::context> now;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    now = source->ForNewConnection();
    std::lock_guard lock(mu);
    if (builds == 3 && capture.Messages().size() == 2) break;
  }
  EXPECT_NE(now, first);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(builds, 3);
  }
  source.reset();  // waits for the last load
  EXPECT_EQ(
      capture.Messages(),
      std::vector<std::string>(2, "web config file \"web.yml\": TLS certificate, key or client CA changed; loaded"));
}

}  // namespace
}  // namespace tls
