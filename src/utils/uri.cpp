/*
 * Decides whether a text is an http or https URI by taking it apart from left to right.
 * parseRequestURI reads the scheme, cuts off the query, checks user information and host when "//"
 * follows the scheme, and then checks the escapes of the path. The check helpers return an empty
 * string for a good part and the reason for a bad one, which parseRequestURI wraps together with
 * the quoted text. ValidateURI then judges the scheme alone.
 */
#include "utils/uri.h"

#include <string>

#include "utils/text.h"

namespace utils {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every "%" must start a two-digit hexadecimal escape.
std::string badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The bound comes first so that the two digits exist before they are read: "%4" at the end of
    // the text is reported as it stands.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return "invalid escape " + Quote(s.substr(i, 3), QuoteEscapes::AsciiOnly);
    }
    // Steps over the two digits; the loop's own increment steps over the "%".
    i += 2;
  }
  return {};
}

std::string checkHost(std::string_view host) {
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:9090" gives host
  // "::1" and port ":9090".
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return "missing \"]\" in host";
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') return "unexpected " + Quote(port, QuoteEscapes::AsciiOnly) + " after host";
    host = host.substr(1, close - 1);
    for (char c : host) {
      // Letters beyond the hexadecimal ones are let through for a zone name. Its "%" must itself
      // be escaped: "fe80::1%25eth0" passes, while "fe80::1%eth0" fails in badEscape on "%et".
      if (!(isHex(c) || c == ':' || c == '.' || c == '%' || isUnreserved(c))) {
        return "invalid character " + Quote(std::string_view(&c, 1), QuoteEscapes::AsciiOnly) + " in host name";
      }
    }
  } else {
    // Splits at the last colon. An earlier one stays in the host and is refused there, so "a:b:80"
    // fails on ":".
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    for (char c : host) {
      // Bytes from 0x80 up belong to internationalised names.
      if (!(isUnreserved(c) || isSubDelim(c) || c == '%' || static_cast<unsigned char>(c) >= 0x80)) {
        return "invalid character " + Quote(std::string_view(&c, 1), QuoteEscapes::AsciiOnly) + " in host name";
      }
    }
  }
  // port still holds its leading colon, so digits start at 1. No port, or a colon alone, passes.
  for (std::size_t i = 1; i < port.size(); ++i) {
    if (!isDigit(port[i])) return "invalid port " + Quote(port, QuoteEscapes::AsciiOnly) + " after host";
  }
  return badEscape(host);
}

std::string checkUserinfo(std::string_view info) {
  for (char c : info) {
    if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@')) {
      return "invalid character " + Quote(std::string_view(&c, 1), QuoteEscapes::AsciiOnly) + " in user information";
    }
  }
  return badEscape(info);
}

// Returns the lower-cased scheme (empty for an absolute path), or the reason
// the text is not a request URI.
Result<std::string> parseRequestURI(std::string_view text) {
  auto fail = [&](const std::string& reason) {
    return Error("cannot parse " + Quote(text, QuoteEscapes::AsciiOnly) + " as a request URI: " + reason);
  };
  if (text.empty()) return fail("empty text");
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("control character");
  }

  std::string scheme;
  std::string_view rest = text;
  if (text[0] != '/') {
    std::size_t i = 0;
    // A digit, "+", "-" or "." counts only after a first letter. "localhost:9100" therefore reads
    // as scheme "localhost", and ValidateURI refuses it as unsupported.
    while (i < text.size() &&
           (isAlpha(text[i]) || (i > 0 && (isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')))) {
      ++i;
    }
    if (i < text.size() && text[i] == ':') {
      if (i == 0) return fail("missing scheme");
      for (std::size_t k = 0; k < i; ++k) {
        scheme.push_back(ToLowerAscii(text[k]));
      }
      rest = text.substr(i + 1);
    } else {
      return fail("neither an absolute URI nor an absolute path");
    }
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  // Without a scheme, a leading "//" is just the start of a path.
  if (!scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::string_view host = authority;
    // The last "@" ends the user information, so an earlier one belongs to it; checkUserinfo
    // accepts "@" for that reason.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (auto err = checkUserinfo(authority.substr(0, at)); !err.empty()) return fail(err);
      host = authority.substr(at + 1);
    }
    if (auto err = checkHost(host); !err.empty()) return fail(err);
  }
  if (auto err = badEscape(rest); !err.empty()) return fail(err);
  return scheme;
}

}  // namespace

Status ValidateURI(std::string_view text) {
  auto scheme = parseRequestURI(text);
  if (!scheme.ok()) return Error("invalid URI format: " + scheme.error().Text());
  if (*scheme != "http" && *scheme != "https") return Error("unsupported scheme: " + *scheme);
  return {};
}

}  // namespace utils
