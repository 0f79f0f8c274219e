// The pure part of reading the statistics tool's output: cutting the byte
// stream into lines and turning one line into a statistic. Nothing here does
// I/O or logs, so it can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace resolver {

// A line and its line end must fit into this many bytes.
inline constexpr std::size_t kMaxLine = 65536;

// Cuts a byte stream into lines. A line ends at LF; one CR right before the LF
// is dropped; the last line counts without an LF. A line that cannot fit the
// limit ends the stream: it and everything after it is never handed out.
class LineReader {
 public:
  // Hands each complete line in chunk to onLine(std::string_view) in order.
  // Returns false once the stream has ended because of an overlong line; later
  // calls hand out nothing.
  template <class OnLine>
  bool Feed(std::string_view chunk, OnLine&& onLine);

  // End of input: hands out the last line if it had no LF.
  template <class OnLine>
  void Finish(OnLine&& onLine);

  bool Stopped() const { return stopped_; }

 private:
  std::string pending_;      // the start of a line whose LF has not arrived yet
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no LF
  bool stopped_ = false;
};

// Whether some part of line matches the statistic pattern [a-zA-Z ]+: ?[0-9]+
// (bytes, not characters: no byte outside ASCII is part of a match).
bool HoldsStat(std::string_view line);

// Removes Unicode white space (ASCII space, \t \n \v \f \r, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view TrimSpace(std::string_view text);

struct StatLine {
  std::string_view key;  // points into the line
  double value = 0;
};

// nullopt: the line holds no statistic and is ignored without a message.
// An error: the line looks like a statistic but its value text was refused
// (the number converter's failure text).
std::optional<utils::Result<StatLine>> ParseStatLine(std::string_view line);

template <class OnLine>
bool LineReader::Feed(std::string_view chunk, OnLine&& onLine) {
  if (stopped_) return false;
  pending_.append(chunk);
  std::size_t start = 0;
  std::size_t from = scanned_;
  for (;;) {
    std::size_t nl = pending_.find('\n', from);
    if (nl == std::string::npos) break;
    std::size_t len = nl - start;
    if (len + 1 > kMaxLine) {
      stopped_ = true;
      pending_.clear();
      return false;
    }
    std::string_view line(pending_.data() + start, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
    start = nl + 1;
    from = start;
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
  if (pending_.size() >= kMaxLine) {  // even its LF could no longer fit
    stopped_ = true;
    pending_.clear();
    return false;
  }
  return true;
}

template <class OnLine>
void LineReader::Finish(OnLine&& onLine) {
  if (stopped_) return;
  stopped_ = true;
  if (!pending_.empty()) onLine(std::string_view(pending_));
  pending_.clear();
}

}  // namespace resolver
