/*
 * Turns the text of a web configuration file into a WebConfig, or into a single one-line error.
 * The text is parsed into a YAML tree and a Reader walks it from the root: each section has a
 * method that asks mapping() for its entries, decodes the leaves with text(), boolean() or
 * texts(), and writes its own part of the result. The name tables translate the file's words or
 * refuse them. The walk stops at the first fault, and since the result is handed over by value
 * only at the end, a caller never sees a half-filled one. Rules that join several TLS keys are
 * checked after the whole section is read, as the keys may stand in any order.
 */
#include "config/web_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>

#include "config/file_source.h"
#include "config/yaml_decode.h"
#include "config/yaml_document.h"
#include "config/yaml_scalar.h"
#include "utils/bcrypt_form.h"
#include "utils/fd.h"
#include "utils/text.h"

namespace config {
namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::ScalarKind;

// The names are those of the Go standard library, which the ecosystem's
// files use; the right-hand side is what OpenSSL's cipher list takes.
constexpr TlsName kCipherSuites[] = {
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    // Older spellings of the two above, still accepted where the names come from.
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
};

// TLS 1.3 suites cannot be chosen (every 1.3 handshake may use all three),
// so a list naming them means nothing for them; they are passed over rather
// than refused, as a file written for the other exporters may list them.
constexpr std::string_view kTls13Suites[] = {
    "TLS_AES_128_GCM_SHA256",
    "TLS_AES_256_GCM_SHA384",
    "TLS_CHACHA20_POLY1305_SHA256",
};

// Known, but broken enough that the TLS library here no longer offers them.
constexpr std::string_view kRetiredSuites[] = {
    "TLS_RSA_WITH_RC4_128_SHA",       "TLS_RSA_WITH_3DES_EDE_CBC_SHA",       "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
    "TLS_ECDHE_RSA_WITH_RC4_128_SHA", "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
};

// The left side is compared exactly, so "P-256" in a file is refused although it is the library's
// name.
constexpr TlsName kCurves[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

// Read in both directions: tls() looks a kind up by its name, clientAuthName() finds the name for
// a kind. A new ClientAuth value needs an entry here, or no file can choose it and messages show
// it blank.
constexpr std::pair<std::string_view, ClientAuth> kClientAuths[] = {
    {"NoClientCert", ClientAuth::NoClientCert},
    {"RequestClientCert", ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
};

// Headers that carry credentials or sessions, and those the server writes
// itself (framing, content, connection handling): a fixed value from a file
// would break answers or leak across clients.
constexpr std::string_view kForbiddenHeaders[] = {
    "authorization",
    "proxy-authorization",
    "www-authenticate",
    "proxy-authenticate",
    "set-cookie",
    "content-type",
    "content-length",
    "content-encoding",
    "transfer-encoding",
    "connection",
    "keep-alive",
    "upgrade",
    "trailer",
    "te",
    "date",
    "vary",
    "server",
    "location",
};

// The kinds that check a client certificate against a CA. tls() demands client_ca_file for these
// two and accepts client_allowed_sans with them alone.
bool verifies(ClientAuth kind) {
  return kind == ClientAuth::VerifyClientCertIfGiven || kind == ClientAuth::RequireAndVerifyClientCert;
}

// The result views a string literal of the table, so it stays valid for the life of the program.
std::string_view clientAuthName(ClientAuth kind) {
  for (const auto& [name, value] : kClientAuths) {
    if (value == kind) return name;
  }
  return {};
}

// Anything but Tls12 reads as "TLS13", which holds while the enum has just these two values.
std::string_view versionName(TlsVersion v) { return v == TlsVersion::Tls12 ? "TLS12" : "TLS13"; }

// RFC 9110 token characters.
bool isTokenChar(char c) {
  // The ranges are spelled out because std::isalnum depends on the locale and is undefined for
  // negative char values.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The test for an empty name is needed: all_of is true for an empty range.
bool isHeaderName(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar); }

// Visible characters, spaces and tabs; no line breaks or other controls.
bool isHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20. After
    // the cast such bytes, as in UTF-8 text, pass. An empty value passes as well.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// A key as it appears in a message: plain names as they are, anything else
// (user names, odd header names) quoted.
std::string keyText(std::string_view name) {
  // An empty name counts as not plain, so it shows as a quoted empty text instead of vanishing
  // from the key path.
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
  return plain ? std::string(name) : utils::Quote(name);
}

// Builds the dotted path shown in messages: child("", "tls_server_config") gives
// "tls_server_config", and child of that with "cert_file" gives "tls_server_config.cert_file". The
// parent is already in message form and must not go through keyText() again.
std::string child(const std::string& parent, std::string_view name) {
  return parent.empty() ? keyText(name) : parent + "." + keyText(name);
}

// Indexes count from zero: the third suite of a list is "tls_server_config.cipher_suites[2]".
std::string item(const std::string& parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

// A file the server will read when TLS is set up: it must be there, be
// readable by this process now and not be too large, so that a mistake shows
// at start-up. Looked at before it is opened: opening a device or a FIFO can
// have effects.
utils::Status checkReadable(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, before another call can change errno.
    int err = errno;
    return utils::SysError("open", path, err);
  }
  if (!S_ISREG(st.st_mode)) return utils::Error("open " + path + ": not a regular file");
  // A file of exactly kMaxTlsFileBytes still passes. The cast makes both sides unsigned.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTlsFileBytes) return TlsFileTooLarge(path);
  // The open only proves that this process has permission; nothing is read. O_NONBLOCK keeps it
  // from waiting for a writer should the path have become a FIFO since the stat.
  auto fd = utils::Open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  return {};
}

// One walk over one document. It keeps references to the document and the path, so both must
// outlive it. The section methods are const and write only to the WebConfig passed to them; key is
// the path of the node at hand, carried along for messages.
class Reader {
 public:
  // An empty FileCheck converts to false, which selects the look at the real files.
  Reader(const yaml::Document& doc, const std::string& path, const FileCheck& check)
      : doc_(doc), path_(path), check_(check ? check : FileCheck(checkReadable)) {
    // "/etc/web/x.yml" gives "/etc/web/", "/x.yml" gives "/", and "x.yml" leaves dir_ empty, so
    // names in it stay relative to the working directory.
    auto slash = path.rfind('/');
    if (slash != std::string::npos) dir_ = path.substr(0, slash + 1);
  }

  utils::Result<WebConfig> Run() {
    WebConfig out;
    out.path = path_;
    // A text without a document is a valid configuration that asks for nothing: only path is set.
    if (!doc_.HasContent()) return out;
    const Node& root = doc_.Deref(doc_.Root());
    // Tested before mapping() so that the message can speak of the top level, which has no key to
    // name. A null root passes on and yields no entries.
    if (!isNull(root) && root.kind != NodeKind::Mapping) {
      return fail("", fmt::format("the top level must be a mapping of keys, not {}", kindOf(root)));
    }
    auto top = mapping(root, "");
    if (!top) return top.error();
    for (const auto& [name, value] : *top) {
      utils::Status st;
      if (name == "tls_server_config") {
        st = tls(*value, child("", name), out);
      } else if (name == "http_server_config") {
        st = httpServer(*value, child("", name), out);
      } else if (name == "basic_auth_users") {
        st = users(*value, child("", name), out);
      } else {
        st = unknown(child("", name));
      }
      // Reached after each section, so the first one that fails ends the walk and the sections
      // after it are not looked at.
      if (!st) return st.error();
    }
    return out;
  }

 private:
  using Entries = std::vector<std::pair<std::string, const Node*>>;

  // The empty key stands for the root; leaving it out avoids a stray colon pair in the message.
  utils::Error fail(const std::string& key, std::string_view what) const {
    if (key.empty()) return utils::Error(fmt::format("web config file {}: {}", utils::Quote(path_), what));
    return utils::Error(fmt::format("web config file {}: {}: {}", utils::Quote(path_), key, what));
  }

  utils::Error unknown(const std::string& key) const { return fail(key, "unknown key"); }

  // Expects a node whose alias has been followed: an alias to a null is itself not a scalar and
  // would give false. That is why callers go through Deref first.
  static bool isNull(const Node& value) {
    return value.kind == NodeKind::Scalar && yaml::ResolveScalar(value).kind == ScalarKind::Null;
  }

  std::string kindOf(const Node& value) const {
    switch (value.kind) {
      case NodeKind::Scalar: {
        // Long values (a certificate pasted in) are cut: the message is one line.
        constexpr std::size_t kShown = 40;
        std::string_view shown(value.value);
        // The limit counts bytes: 40 are shown whole, 41 are cut to 40 with the dots after the
        // closing quote.
        if (shown.size() > kShown) return utils::Quote(shown.substr(0, kShown)) + "...";
        return utils::Quote(shown);
      }
      case NodeKind::Sequence: return "a list";
      case NodeKind::Mapping: return "a mapping";
      // Callers pass nodes that Deref has followed, so the alias answer is only a fallback.
      case NodeKind::Alias: break;
    }
    return "an alias";
  }

  // The entries of a mapping (null: none), keys as text. Repeated keys are
  // refused: which of the two was meant cannot be known.
  utils::Result<Entries> mapping(const Node& written, const std::string& key) const {
    // The key and value may be written as aliases. The values handed back are not followed yet;
    // each decoding method does that itself. They point into doc_ and are valid only as long as it
    // is.
    const Node& value = doc_.Deref(written);
    Entries out;
    if (isNull(value)) return out;
    if (value.kind != NodeKind::Mapping) {
      return fail(key, fmt::format("must be a mapping, not {}", kindOf(value)));
    }
    // Keys are compared by their text, so 1 and "1" are the same key. A key that overrides one
    // from a merge is no repeat, since MappingEntries leaves the merged one out.
    std::set<std::string> seen;
    for (const auto& [k, v] : MappingEntries(doc_, value)) {
      const Node& name = doc_.Deref(*k);
      // Numbers, booleans and nulls are accepted as keys and stand for their written text. Only a
      // non-scalar, or a scalar that does not fit its tag, is refused.
      if (name.kind != NodeKind::Scalar || yaml::ResolveScalar(name).kind == ScalarKind::Mismatch) {
        return fail(key, fmt::format("line {}: a key must be text, not {}", k->line, kindOf(name)));
      }
      if (!seen.insert(name.value).second) return fail(child(key, name.value), "given more than once");
      out.emplace_back(name.value, v);
    }
    return out;
  }

  // Any scalar as written; null is empty.
  utils::Result<std::string> text(const Node& written, const std::string& key) const {
    const Node& value = doc_.Deref(written);
    if (value.kind != NodeKind::Scalar) return fail(key, fmt::format("must be text, not {}", kindOf(value)));
    auto s = yaml::ResolveScalar(value);
    if (s.kind == ScalarKind::Null) return std::string();
    if (s.kind == ScalarKind::Mismatch)
      return fail(key, fmt::format("{} is not a valid {}", utils::Quote(value.value), s.tag));
    // The written form is returned, not the resolved value: 1.10 stays "1.10" and is not turned
    // into a number.
    return value.value;
  }

  // Null leaves the default.
  utils::Status boolean(const Node& written, const std::string& key, bool& slot) const {
    // The slot changes only when a real boolean is read; on null and on an error it keeps what the
    // caller put there.
    const Node& value = doc_.Deref(written);
    if (isNull(value)) return {};
    if (value.kind == NodeKind::Scalar) {
      auto s = yaml::ResolveScalar(value);
      if (s.kind == ScalarKind::Bool) {
        slot = s.boolValue;
        return {};
      }
      return fail(key, fmt::format("must be true or false, not {}", utils::Quote(value.value)));
    }
    return fail(key, fmt::format("must be true or false, not {}", kindOf(value)));
  }

  // A list of texts; null is an empty list. each sees every item with its key.
  utils::Status texts(const Node& written, const std::string& key,
                      const std::function<utils::Status(std::string, const std::string&)>& each) const {
    const Node& value = doc_.Deref(written);
    if (isNull(value)) return {};
    if (value.kind != NodeKind::Sequence) return fail(key, fmt::format("must be a list, not {}", kindOf(value)));
    // Stops at the first item that fails, after the earlier ones have already been passed to each.
    // A null item arrives as an empty text, so each has to decide about it: client_allowed_sans
    // answers "empty name", cipher_suites an unknown suite.
    for (std::size_t i = 0; i < value.children.size(); ++i) {
      const std::string itemKey = item(key, i);
      auto t = text(doc_.At(value.children[i]), itemKey);
      if (!t) return t.error();
      if (auto st = each(std::move(*t), itemKey); !st) return st;
    }
    return {};
  }

  // With dir_ "/etc/web/", "tls/a.pem" becomes "/etc/web/tls/a.pem". An empty name must stay
  // empty: prefixed, it would become the folder itself and tls() would no longer see it as
  // missing.
  std::string resolve(const std::string& file) const {
    if (file.empty() || file.front() == '/') return file;
    return dir_ + file;
  }

  // Names match exactly. A null would arrive here as an empty name and be refused as unknown, so
  // tls() passes over nulls before calling.
  utils::Result<TlsVersion> version(const Node& written, const std::string& key) const {
    auto name = text(written, key);
    if (!name) return name.error();
    if (*name == "TLS12") return TlsVersion::Tls12;
    if (*name == "TLS13") return TlsVersion::Tls13;
    if (*name == "TLS10" || *name == "TLS11") {
      return fail(key, fmt::format("{} is not offered here: the oldest version served is TLS12", *name));
    }
    return fail(key, fmt::format("unknown TLS version {} (TLS12 or TLS13)", utils::Quote(*name)));
  }

  utils::Status tls(const Node& written, const std::string& key, WebConfig& out) const {
    auto entries = mapping(written, key);
    if (!entries) return entries.error();
    // An empty section asks for nothing, as if it were not there.
    if (entries->empty()) return {};
    // Filled apart from out and moved there after the last check, so out.tls is set only for a
    // section that passed them all.
    TlsServerConfig cfg;
    // A client_ca_file that is null or empty counts as not given.
    bool caGiven = false;
    bool maxGiven = false;
    for (const auto& [name, value] : *entries) {
      const std::string k = child(key, name);
      utils::Status st;
      if (name == "cert_file" || name == "key_file" || name == "client_ca_file") {
        auto t = text(*value, k);
        if (!t) return t.error();
        std::string& slot = name == "cert_file" ? cfg.certFile : name == "key_file" ? cfg.keyFile : cfg.clientCaFile;
        slot = resolve(*t);
        if (name == "client_ca_file") caGiven = !t->empty();
      } else if (name == "client_auth_type") {
        auto t = text(*value, k);
        if (!t) return t.error();
        auto it = std::find_if(std::begin(kClientAuths), std::end(kClientAuths),
                               [&](const auto& entry) { return entry.first == *t; });
        // Null or empty text means the default kind. This has to come before the test of the
        // lookup, which finds no entry for an empty name and would report it as unknown.
        if (t->empty()) {
          cfg.clientAuth = ClientAuth::NoClientCert;
        } else if (it == std::end(kClientAuths)) {
          return fail(k, fmt::format("unknown client auth type {} (NoClientCert, RequestClientCert, "
                                     "RequireAnyClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert)",
                                     utils::Quote(*t)));
        } else {
          cfg.clientAuth = it->second;
        }
      } else if (name == "client_allowed_sans") {
        cfg.clientAllowedSans.clear();
        st = texts(*value, k, [&](std::string san, const std::string& itemKey) -> utils::Status {
          if (san.empty()) return fail(itemKey, "empty name");
          cfg.clientAllowedSans.push_back(std::move(san));
          return {};
        });
      } else if (name == "min_version" || name == "max_version") {
        // A null version keeps the default: TLS12 as the minimum, no maximum.
        if (isNull(doc_.Deref(*value))) continue;
        auto v = version(*value, k);
        if (!v) return v.error();
        if (name == "min_version") {
          cfg.minVersion = *v;
        } else {
          cfg.maxVersion = *v;
          maxGiven = true;
        }
      } else if (name == "cipher_suites") {
        cfg.cipherSuites.clear();
        st = texts(*value, k, [&](std::string suite, const std::string& itemKey) -> utils::Status {
          return cipherSuite(suite, itemKey, cfg.cipherSuites);
        });
      } else if (name == "curve_preferences") {
        cfg.curvePreferences.clear();
        st = texts(*value, k, [&](std::string curve, const std::string& itemKey) -> utils::Status {
          auto it =
              std::find_if(std::begin(kCurves), std::end(kCurves), [&](const TlsName& n) { return n.file == curve; });
          if (it == std::end(kCurves)) {
            return fail(itemKey, fmt::format("unknown curve {} (CurveP256, CurveP384, CurveP521 or X25519)",
                                             utils::Quote(curve)));
          }
          cfg.curvePreferences.emplace_back(it->library);
          return {};
        });
      } else if (name == "prefer_server_cipher_suites") {
        st = boolean(*value, k, cfg.preferServerCipherSuites);
      } else if (name == "cert" || name == "key") {
        // These keys exist in the shared format, so they get an answer that names the replacement
        // (cert_file for cert) rather than "unknown key".
        return fail(k, fmt::format("a {0} written into the file itself is not supported; use {1}_file",
                                   name == "cert" ? "certificate" : "key", name));
      } else {
        return unknown(k);
      }
      // Catches the failures of the list and boolean branches, which leave their outcome in st;
      // the others return their errors directly.
      if (!st) return st;
    }
    // A section that sets only min_version, say, ends here: once it holds any key, TLS is asked
    // for. Missing names are reported before any file is looked at.
    if (cfg.certFile.empty() && cfg.keyFile.empty()) {
      return fail(child(key, "cert_file"), "missing: TLS needs a certificate and its key");
    }
    if (cfg.certFile.empty()) return fail(child(key, "cert_file"), "missing: key_file is given without it");
    if (cfg.keyFile.empty()) return fail(child(key, "key_file"), "missing: cert_file is given without it");
    // The error of the check is wrapped, so the line names the configuration file and the key as
    // well as the file that failed.
    if (auto st = check_(cfg.certFile); !st) return fail(child(key, "cert_file"), st.error().Text());
    if (auto st = check_(cfg.keyFile); !st) return fail(child(key, "key_file"), st.error().Text());
    if (verifies(cfg.clientAuth) && !caGiven) {
      return fail(child(key, "client_ca_file"),
                  fmt::format("missing: client_auth_type {} verifies client certificates against it",
                              clientAuthName(cfg.clientAuth)));
    }
    // Only NoClientCert is refused with a CA file. RequestClientCert and RequireAnyClientCert may
    // have one, and it is then checked like the others.
    if (caGiven && cfg.clientAuth == ClientAuth::NoClientCert) {
      return fail(child(key, "client_ca_file"),
                  "given, but client_auth_type NoClientCert never asks for a certificate");
    }
    if (caGiven) {
      if (auto st = check_(cfg.clientCaFile); !st) return fail(child(key, "client_ca_file"), st.error().Text());
    }
    if (!cfg.clientAllowedSans.empty() && !verifies(cfg.clientAuth)) {
      return fail(child(key, "client_allowed_sans"),
                  "needs client_auth_type VerifyClientCertIfGiven or RequireAndVerifyClientCert: the names of a "
                  "certificate that was not verified prove nothing");
    }
    // Relies on the enum being declared in rising order. A minimum of TLS13 with a maximum of
    // TLS12 is refused, equal versions pass. maxGiven ensures that the optional holds a value
    // before it is read.
    if (maxGiven && *cfg.maxVersion < cfg.minVersion) {
      return fail(child(key, "min_version"),
                  fmt::format("{} is above max_version {}", versionName(cfg.minVersion), versionName(*cfg.maxVersion)));
    }
    out.tls = std::move(cfg);
    return {};
  }

  // Appends the library's name for one suite to out, or refuses it. The tables are tried from
  // usable to passed over to retired, so that a known but weak suite gets its own message instead
  // of "unknown".
  utils::Status cipherSuite(const std::string& suite, const std::string& key, std::vector<std::string>& out) const {
    auto it = std::find_if(std::begin(kCipherSuites), std::end(kCipherSuites),
                           [&](const TlsName& n) { return n.file == suite; });
    if (it != std::end(kCipherSuites)) {
      out.emplace_back(it->library);
      return {};
    }
    // Success without an entry: a list that holds nothing but TLS 1.3 names leaves out empty,
    // which stands for the library's defaults.
    if (std::find(std::begin(kTls13Suites), std::end(kTls13Suites), suite) != std::end(kTls13Suites)) return {};
    if (std::find(std::begin(kRetiredSuites), std::end(kRetiredSuites), suite) != std::end(kRetiredSuites)) {
      return fail(key, fmt::format("cipher suite {} is too weak to be offered", utils::Quote(suite)));
    }
    return fail(key, fmt::format("unknown cipher suite {}", utils::Quote(suite)));
  }

  utils::Status httpServer(const Node& written, const std::string& key, WebConfig& out) const {
    auto entries = mapping(written, key);
    if (!entries) return entries.error();
    for (const auto& [name, value] : *entries) {
      const std::string k = child(key, name);
      if (name == "http2") {
        // Accepted for files shared with servers that speak it; answers here
        // are HTTP/1.1 whatever it says.
        bool ignored = false;
        // The value is dropped but its type is still checked, so a list here is refused.
        if (auto st = boolean(*value, k, ignored); !st) return st;
      } else if (name == "headers") {
        if (auto st = headers(*value, k, out); !st) return st;
      } else {
        return unknown(k);
      }
    }
    return {};
  }

  utils::Status headers(const Node& written, const std::string& key, WebConfig& out) const {
    auto entries = mapping(written, key);
    if (!entries) return entries.error();
    out.headers.clear();
    std::set<std::string> seen;  // names compare without case
    for (const auto& [name, value] : *entries) {
      const std::string k = child(key, name);
      if (!isHeaderName(name)) return fail(k, "not a valid header name");
      // The entries of kForbiddenHeaders must be in lower case, as they are compared with this
      // form.
      const std::string lower = utils::ToLowerAscii(name);
      if (std::find(std::begin(kForbiddenHeaders), std::end(kForbiddenHeaders), lower) != std::end(kForbiddenHeaders)) {
        return fail(k, "this header may not be set from the web config file");
      }
      // mapping() has already refused exact repeats; this finds those that differ in case, such as
      // X-Team and x-team.
      if (!seen.insert(lower).second) return fail(k, "given more than once");
      auto v = text(*value, k);
      if (!v) return v.error();
      if (!isHeaderValue(*v)) return fail(k, "the value holds a line break or another control character");
      // The name is sent as the file spells it; the lower-case form serves comparison only. A null
      // value gives a header with an empty value.
      out.headers.emplace_back(name, std::move(*v));
    }
    return {};
  }

  utils::Status users(const Node& written, const std::string& key, WebConfig& out) const {
    auto entries = mapping(written, key);
    if (!entries) return entries.error();
    out.basicAuthUsers.clear();
    for (const auto& [name, value] : *entries) {
      const std::string k = child(key, name);
      // Basic credentials end the user name at the first colon.
      if (name.find(':') != std::string::npos) return fail(k, "a user name cannot hold a colon");
      auto hash = text(*value, k);
      if (!hash) return hash.error();
      // Only the form of the hash is checked here, not whether it fits a password. The message
      // leaves the value out, as it may be a password entered in clear by mistake.
      if (!utils::BcryptCost(*hash)) {
        return fail(k, "not a bcrypt hash (\"$2a$\", \"$2b$\" or \"$2y$\", as htpasswd -nbB writes)");
      }
      // emplace would keep the first of two equal names, but mapping() has already refused
      // repeats, so every entry is stored.
      out.basicAuthUsers.emplace(name, std::move(*hash));
    }
    return {};
  }

  // References, not copies: the caller keeps both alive until Run() has returned.
  const yaml::Document& doc_;
  const std::string& path_;
  std::string dir_;  // with its trailing slash; empty for a bare file name
  FileCheck check_;
};

}  // namespace

// Kept in one place and public, so that code loading the files later can refuse them in the same
// words.
utils::Error TlsFileTooLarge(const std::string& path) {
  return utils::Error(fmt::format("{}: larger than {} bytes", path, kMaxTlsFileBytes));
}

// A parse error gets the same prefix that fail() writes, but no key. The document lives until
// Run() is done, and the result owns its strings, so it does not depend on text or the tree
// afterwards.
utils::Result<WebConfig> DecodeWebConfig(std::string_view text, const std::string& path, const FileCheck& check) {
  auto doc = yaml::ParseFirstDocument(text);
  if (!doc) return utils::Error(fmt::format("web config file {}: {}", utils::Quote(path), doc.error().Text()));
  return Reader(*doc, path, check).Run();
}

utils::Result<WebConfig> LoadWebConfig(const std::string& path) {
  // The size limit is the YAML parser's own.
  auto content = ReadConfigFile(path, yaml::kMaxInputBytes);
  if (!content) return utils::Error(fmt::format("web config file {}: {}", utils::Quote(path), content.error().Text()));
  // Called without a check, so the certificate, key and CA files named in the text are looked at
  // on disk.
  return DecodeWebConfig(*content, path);
}

// Both spans view static tables and never dangle. Library names repeat in this one, because the
// older ChaCha20 spellings map to the same suites.
std::span<const TlsName> CipherSuiteNames() { return kCipherSuites; }
std::span<const TlsName> CurveNames() { return kCurves; }

}  // namespace config
