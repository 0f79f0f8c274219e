/*
 * Checks the shape of a bcrypt string and extracts its cost, without computing any hash.
 */
#include "utils/bcrypt_form.h"

#include <algorithm>

namespace utils {
namespace {

constexpr std::size_t kPrefixLength = 7;    // "$2b$10$"
constexpr std::size_t kEncodedLength = 53;  // salt and hash
constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int> BcryptCost(std::string_view text) {
  // Exactly 60 characters; checked first, so the fixed indexes below stay in range.
  if (text.size() != kPrefixLength + kEncodedLength) return std::nullopt;
  if (text[0] != '$' || text[1] != '2' || (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') || text[3] != '$')
    return std::nullopt;
  if (!isDigit(text[4]) || !isDigit(text[5]) || text[6] != '$') return std::nullopt;
  // "$2b$10$" gives 1 * 10 + 0 = 10. The cost has two digits, so "05" is read as 5, while "03"
  // fails the range check.
  const int cost = (text[4] - '0') * 10 + (text[5] - '0');
  if (cost < kMinCost || cost > kMaxCost) return std::nullopt;
  std::string_view encoded = text.substr(kPrefixLength);
  if (!std::all_of(encoded.begin(), encoded.end(), inAlphabet)) return std::nullopt;
  return cost;
}

}  // namespace utils
