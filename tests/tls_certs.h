// Certificates made at test time with the openssl command-line tool, in a
// temporary folder: a CA, server certificates with RSA and ECDSA keys, and
// client certificates (one the CA signed with SANs the tests allow, one it
// signed with others, one self-signed).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "missing_program.h"

namespace tarvik_test {

class TestCerts {
 public:
  // Serial numbers, so a test can tell which certificate a server sent.
  static constexpr const char* kRsaSerial = "1001";
  static constexpr const char* kEcdsaSerial = "1002";
  static constexpr const char* kSpareSerial = "1003";

  TestCerts() {
    char tmpl[] = "/tmp/tarvik-certs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    ok_ = Make();
  }
  ~TestCerts() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& dir() const { return dir_; }

  // Files: ca.crt; rsa.crt/key, ecdsa.crt/key, spare.crt/key (servers, SAN
  // localhost and 127.0.0.1); client.crt/key (SANs DNS client.example,
  // email ops@client.example, IP 10.0.0.7), other.crt/key (DNS
  // other.example), self.crt/key (self-signed, DNS client.example).

 private:
  bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  bool Write(const std::string& name, const std::string& text) {
    std::ofstream f(Path(name));
    f << text;
    return static_cast<bool>(f);
  }

  bool Leaf(const std::string& name, const std::string& keyArgs, const std::string& serial, const std::string& cn,
            const std::string& ext) {
    const std::string d = dir_ + "/";
    return Write(name + ".ext", ext) &&
           Run("openssl req -new -newkey " + keyArgs + " -nodes -keyout " + d + name + ".key -out " + d + name +
               ".csr -subj /CN=" + cn) &&
           Run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.crt -CAkey " + d + "ca.key -set_serial 0x" +
               serial + " -days 2 -out " + d + name + ".crt -extfile " + d + name + ".ext");
  }

  bool Make() {
    const std::string d = dir_ + "/";
    const std::string ec = "ec -pkeyopt ec_paramgen_curve:P-256";
    const std::string server = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    return Run("openssl req -x509 -newkey " + ec + " -nodes -keyout " + d + "ca.key -out " + d +
               "ca.crt -subj /CN=tarvik-test-ca -days 2 -addext basicConstraints=critical,CA:TRUE -addext "
               "keyUsage=critical,keyCertSign,cRLSign") &&
           Leaf("rsa", "rsa:2048", kRsaSerial, "localhost", server) &&
           Leaf("ecdsa", ec, kEcdsaSerial, "localhost", server) &&
           Leaf("spare", ec, kSpareSerial, "localhost", server) &&
           Leaf("client", ec, "2001", "client",
                "subjectAltName=DNS:client.example,email:ops@client.example,IP:10.0.0.7\n"
                "extendedKeyUsage=clientAuth\n") &&
           Leaf("other", ec, "2002", "other", "subjectAltName=DNS:other.example\nextendedKeyUsage=clientAuth\n") &&
           Run("openssl req -x509 -newkey " + ec + " -nodes -keyout " + d + "self.key -out " + d +
               "self.crt -subj /CN=self -days 2 -addext subjectAltName=DNS:client.example");
  }

  std::string dir_;
  bool ok_ = false;
};

}  // namespace tarvik_test
