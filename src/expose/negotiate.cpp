/*
 * Chooses the format and the compression of an answer from the text of the request's Accept and
 * Accept-Encoding headers. For the format, the header is cut at commas into clauses, these are
 * sorted by weight, and the first one that names a known format ends the search. For the
 * compression, all fields are read into one list of codings, and a fixed list of offers is matched
 * against it. The two parsers treat bad input differently: the first drops a clause it cannot read
 * and goes on, the second gives up on the rest of that field. Parsed pieces are views into the
 * header text, and the results hold none of them.
 */
#include "expose/negotiate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace expose {
namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Calls f on each piece of s between separators (empty pieces included).
template <class F>
void forEachPiece(std::string_view s, char sep, F&& f) {
  while (true) {
    const size_t at = s.find(sep);
    // Without a further separator at is npos and substr takes all that is left. So "a,,b" yields
    // "a", "" and "b", and an empty s yields one empty piece.
    f(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

struct Param {
  std::string_view name;
  std::string_view value;
};

// One comma-separated part of an Accept header. The weight is kept apart from params, so Get never
// finds "q".
struct Clause {
  std::string_view type;
  std::string_view subtype;
  double weight = 1;
  std::vector<Param> params;

  bool IsWildcard() const { return type == "*" || subtype == "*"; }
  // The last value given for a name counts.
  std::optional<std::string_view> Get(std::string_view name) const {
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->name == name) return it->value;
    }
    return std::nullopt;
  }
};

// A weight that cannot be read counts as 0, and so does NaN, which would
// otherwise make the ordering of clauses meaningless.
double readWeight(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so a leading plus is taken off first.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return 0;  // one sign only
  }
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "0.5x" stops at the x and counts as 0, as does a value
  // outside the range of a double.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || std::isnan(value)) return 0;
  return value;
}

// Reads "type/subtype; name=value; ..." and yields nothing when the media type has no slash or
// more than one. The empty piece after a trailing comma is dropped by the same test. From
// "text/plain; version=0.0.4; q=0.5" comes a clause of weight 0.5 with version as its one
// parameter.
std::optional<Clause> parseClause(std::string_view text) {
  Clause clause;
  bool first = true;
  bool valid = true;
  forEachPiece(trimSpaces(text), ';', [&](std::string_view piece) {
    // forEachPiece cannot be stopped early, so the pieces after a bad media type are passed over
    // here.
    if (!valid) return;
    if (first) {
      first = false;
      const std::string_view media = trimSpaces(piece);
      if (media == "*") {
        clause.type = clause.subtype = "*";
        return;
      }
      const size_t slash = media.find('/');
      if (slash == std::string_view::npos || media.find('/', slash + 1) != std::string_view::npos) {
        valid = false;
        return;
      }
      clause.type = trimSpaces(media.substr(0, slash));
      clause.subtype = trimSpaces(media.substr(slash + 1));
      return;
    }
    const size_t eq = piece.find('=');
    // A parameter without exactly one equals sign is ignored, but its clause is kept.
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) return;
    const std::string_view name = trimSpaces(piece.substr(0, eq));
    const std::string_view value = trimSpaces(piece.substr(eq + 1));
    if (name == "q") {
      clause.weight = readWeight(value);
    } else {
      clause.params.push_back(Param{name, value});
    }
  });
  if (!valid) return std::nullopt;
  return clause;
}

bool isKnownEscaping(std::string_view scheme) {
  return scheme == "allow-utf-8" || scheme == "underscores" || scheme == "dots" || scheme == "values";
}

// ---- Accept-Encoding ---------------------------------------------------------

struct Coding {
  std::string_view name;
  double weight = 1;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Blanks, commas and semicolons are not in this set, which is how parseEncodingField finds the end
// of a name.
bool isTokenOrSlash(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
    case '/': return true;
    default: return false;
  }
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// "0" or "1", optionally followed by "." and digits. Digits beyond what a
// double can tell apart are read and ignored.
std::optional<double> readQuality(std::string_view s, size_t& i) {
  // On success i ends up just past the characters read, so the caller can go on from there; on
  // failure it is left where it was.
  if (i >= s.size() || (s[i] != '0' && s[i] != '1')) return std::nullopt;
  double q = s[i] == '1' ? 1 : 0;
  ++i;
  if (i >= s.size() || s[i] != '.') return q;
  ++i;
  double scale = 0.1;
  int used = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (used < 18) {
      // For "0.25" this adds 2 * 0.1 and then 5 * 0.01.
      q += (s[i] - '0') * scale;
      scale /= 10;
      ++used;
    }
    ++i;
  }
  return q;
}

// Appends the codings of one field to out and returns at the first syntax it does not know,
// keeping what came before: "gzip, br;level=1, zstd" adds gzip alone. A coding is added only once
// its quality has been read, so an unreadable quality drops that coding too.
void parseEncodingField(std::string_view s, std::vector<Coding>& out) {
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < s.size() && isTokenOrSlash(s[i])) ++i;
    if (i == start) return;
    Coding coding{s.substr(start, i - start), 1};
    i = skipBlanks(s, i);
    if (i < s.size() && s[i] == ';') {
      i = skipBlanks(s, i + 1);
      if (s.substr(i, 2) != "q=") return;
      i += 2;
      const auto q = readQuality(s, i);
      if (!q) return;
      coding.weight = *q;
    }
    out.push_back(coding);
    i = skipBlanks(s, i);
    if (i >= s.size() || s[i] != ',') return;
    i = skipBlanks(s, i + 1);
  }
}

}  // namespace

std::string FormatChoice::ContentType() const {
  std::string_view base;
  switch (format) {
    case Format::Text: base = "text/plain; version=0.0.4; charset=utf-8"; break;
    case Format::Delimited:
      base = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
      break;
    case Format::ProtoText:
      base = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
      break;
    case Format::CompactText:
      base = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";
      break;
  }
  std::string out(base);
  out += "; escaping=";
  out += escaping;
  return out;
}

FormatChoice NegotiateFormat(std::string_view accept) {
  std::vector<Clause> concrete;
  std::vector<Clause> wildcard;
  forEachPiece(accept, ',', [&](std::string_view piece) {
    if (auto clause = parseClause(piece)) (clause->IsWildcard() ? wildcard : concrete).push_back(std::move(*clause));
  });
  auto heavierFirst = [](const Clause& a, const Clause& b) { return a.weight > b.weight; };
  // The sort must be stable: clauses of equal weight keep their header order, so the earlier one
  // wins.
  std::stable_sort(concrete.begin(), concrete.end(), heavierFirst);
  std::stable_sort(wildcard.begin(), wildcard.end(), heavierFirst);

  FormatChoice choice;
  // Applies one clause to the choice and tells whether it settled the format. The escaping is
  // taken before the format is looked at, so a clause that names no known format can still set it,
  // and it stays until a later clause brings another known scheme.
  auto walk = [&](const Clause& c) {
    if (auto scheme = c.Get("escaping"); scheme && isKnownEscaping(*scheme)) choice.escaping = std::string(*scheme);
    if (c.type == "application" && c.subtype == "vnd.google.protobuf" &&
        c.Get("proto") == std::optional<std::string_view>("io.prometheus.client.MetricFamily")) {
      const auto encoding = c.Get("encoding");
      if (encoding == "delimited") {
        choice.format = Format::Delimited;
        return true;
      }
      if (encoding == "text") {
        choice.format = Format::ProtoText;
        return true;
      }
      if (encoding == "compact-text") {
        choice.format = Format::CompactText;
        return true;
      }
      // A protobuf clause without a known encoding settles nothing, so the search moves on to the
      // next clause.
      return false;
    }
    if (c.type == "text" && c.subtype == "plain") {
      const auto version = c.Get("version");
      if (!version || *version == "0.0.4") {
        choice.format = Format::Text;
        return true;
      }
    }
    return false;
  };
  for (const auto& c : concrete) {
    if (walk(c)) return choice;
  }
  // walk compares type and subtype literally, so a wildcard clause cannot settle the format and
  // its result is ignored; the text default stands. It can still set the escaping, and the last
  // one walked with a known scheme wins.
  for (const auto& c : wildcard) walk(c);
  return choice;
}

Encoding NegotiateEncoding(const std::vector<std::string_view>& acceptEncoding, std::optional<Encoding> without) {
  std::vector<Coding> codings;
  for (const auto field : acceptEncoding) parseEncodingField(field, codings);
  struct Offer {
    Encoding encoding;
    std::string_view name;
  };
  // The order breaks ties, because a later offer needs a strictly greater weight: "gzip, zstd"
  // gives gzip, and "*" alone gives identity.
  static constexpr Offer kOffers[] = {
      {Encoding::Identity, "identity"}, {Encoding::Gzip, "gzip"}, {Encoding::Zstd, "zstd"}};
  Encoding best = Encoding::Identity;
  double bestWeight = -1;
  for (const auto& offer : kOffers) {
    // An empty without equals no encoding, so nothing is skipped then.
    if (offer.encoding != Encoding::Identity && offer.encoding == without) continue;
    // With "gzip;q=0.5, *;q=0.2" identity first takes 0.2 through the star, gzip then takes 0.5,
    // and zstd with its 0.2 cannot replace it.
    for (const auto& coding : codings) {
      if (coding.weight > bestWeight && (coding.name == "*" || coding.name == offer.name)) {
        best = offer.encoding;
        bestWeight = coding.weight;
      }
    }
  }
  // A best weight of 0 means nothing offered is acceptable; the body then goes out as is.
  return bestWeight > 0 ? best : Encoding::Identity;
}

std::string_view ContentEncoding(Encoding encoding) {
  switch (encoding) {
    case Encoding::Gzip: return "gzip";
    case Encoding::Zstd: return "zstd";
    case Encoding::Identity: break;
  }
  return {};
}

}  // namespace expose
