// Fuzzes what a varlink peer's bytes go through: the cutting of the stream
// into NUL-terminated messages under a bound, the strict JSON reader and
// the reply's decoding, and the writer on whatever the reader accepted.
// Input: one byte choosing a chunk size and one the message bound, then the
// stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utils/text.h"
#include "varlink/connection.h"
#include "varlink/framing.h"
#include "varlink/json.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utils::Utf8SequenceLength(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Every string the reader gives out is UTF-8, every number an int64 or a
// double, and no nesting beyond the bound.
void checkValue(const varlink::Json& v, std::size_t depth, std::size_t maxDepth) {
  check(depth <= maxDepth, "nesting within the bound");
  switch (v.kind()) {
    case varlink::Json::Kind::String: check(validUtf8(*v.AsString()), "strings are UTF-8"); break;
    case varlink::Json::Kind::Array:
      for (const auto& item : *v.AsArray()) checkValue(item, depth + 1, maxDepth);
      break;
    case varlink::Json::Kind::Object: {
      const auto& o = *v.AsObject();
      for (std::size_t i = 0; i < o.size(); ++i) {
        check(validUtf8(o[i].first), "keys are UTF-8");
        for (std::size_t j = 0; j < i; ++j) check(o[j].first != o[i].first, "no key twice");
        checkValue(o[i].second, depth + 1, maxDepth);
      }
      break;
    }
    default: break;
  }
}

void checkJson(std::string_view text) {
  const varlink::JsonLimits limits{1 << 16, 16};
  auto v = varlink::ParseJson(text, limits);
  if (!v) {
    check(v.error().Text().starts_with("invalid JSON"), "refusal says so");
    return;
  }
  checkValue(*v, 0, limits.maxDepth);
  // What the writer makes of it reads back as the same value, and writing
  // that again gives the same text. Doubles are compared by their text: the
  // writer's shortest form reads back as the same double.
  const std::string once = varlink::WriteJson(*v);
  auto again = varlink::ParseJson(once, {once.size(), limits.maxDepth});
  check(again.ok(), "the writer's text reads back");
  check(varlink::WriteJson(*again) == once, "writing is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::size_t bound = 1 + std::size_t{data[1]} * 16;
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  checkJson(stream);

  // The same messages come out whatever the stream's cut.
  auto cut = [&](std::size_t step) {
    varlink::MessageReader reader(bound);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      reader.Append(stream.substr(i, step));
      while (auto f = reader.Next()) {
        out.push_back(f->kind == varlink::MessageReader::Frame::Kind::Oversized ? std::string("\x01oversized")
                                                                                : f->text);
      }
    }
    return out;
  };
  const auto messages = cut(chunk);
  check(messages == cut(stream.size() + 1), "chunking does not change the messages");
  for (const auto& m : messages) {
    if (m == "\x01oversized") continue;
    check(m.size() <= bound, "a message within the bound");
    check(m.find('\0') == std::string::npos, "a message holds no NUL");
    auto reply = varlink::DecodeReply(m, 16);
    if (reply) check(reply->parameters.AsObject() != nullptr, "parameters are an object");
    checkJson(m);
  }
  return 0;
}
