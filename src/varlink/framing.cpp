/*
 * Append adds bytes behind those not yet read and Next cuts messages off the front, with start_
 * never beyond scan_. While skipping_ is set, Append drops bytes up to and including the next NUL.
 */
#include "varlink/framing.h"

namespace varlink {

void MessageReader::Append(std::string_view bytes) {
  if (skipping_) {
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return;
    skipping_ = false;
    bytes.remove_prefix(nul + 1);
  }
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scan_ = 0;
  } else if (start_ > buffer_.size() / 2) {
    // What was read is dropped before the buffer grows.
    buffer_.erase(0, start_);
    // Cannot wrap, as scan_ is at least start_.
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<MessageReader::Frame> MessageReader::Next() {
  const std::size_t nul = buffer_.find('\0', scan_);
  if (nul == std::string::npos) {
    // The next search starts at the new bytes, so a long message arriving in pieces is not
    // searched again from its beginning.
    scan_ = buffer_.size();
    if (buffer_.size() - start_ <= max_) return std::nullopt;
    buffer_.clear();
    start_ = scan_ = 0;
    skipping_ = true;
    ++skipped_;
    return Frame{Frame::Kind::Oversized, {}};
  }
  const std::size_t begin = start_;
  // With "ab", NUL, "cd" held, "ab" is returned and start_ becomes 3.
  start_ = scan_ = nul + 1;
  // The NUL is already here, so nothing is left to skip.
  if (nul - begin > max_) {
    ++skipped_;
    return Frame{Frame::Kind::Oversized, {}};
  }
  return Frame{Frame::Kind::Message, buffer_.substr(begin, nul - begin)};
}

}  // namespace varlink
