// Cutting a byte stream into varlink's NUL-terminated messages, holding at
// most one bounded message at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varlink {

class MessageReader {
 public:
  explicit MessageReader(std::size_t maxMessage) : max_(maxMessage) {}

  // Bytes as they came off the socket.
  void Append(std::string_view bytes);

  struct Frame {
    enum class Kind {
      Message,
      // A message longer than the bound: what arrived of it is dropped, and
      // so is the rest of it, up to its NUL, as it arrives.
      Oversized,
    };
    Kind kind = Kind::Message;
    std::string text;  // the message without its NUL; empty when oversized
  };
  // The next message whole, or the news that one is over the bound; nothing
  // while the next one is incomplete. Call it until it gives nothing after
  // each Append: what is held then stays within the bound.
  std::optional<Frame> Next();

  // Bytes of an unfinished message held or being dropped.
  bool Partial() const { return skipping_ || start_ < buffer_.size(); }
  // Messages over the bound so far.
  std::uint64_t Skipped() const { return skipped_; }

 private:
  std::size_t max_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unread part of buffer_ begins
  std::size_t scan_ = 0;   // where the search for the next NUL goes on
  bool skipping_ = false;
  std::uint64_t skipped_ = 0;
};

}  // namespace varlink
