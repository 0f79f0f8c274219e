/*
 * Turns a descriptor limit into a connection cap of at least 1.
 */
#include "http/bounds.h"

#include <algorithm>
#include <limits>

namespace http {

std::size_t ConnectionCap(std::uint64_t descriptorLimit) {
  // A limit of 100 reserves 50; 1024 reserves 64, leaving 960.
  const std::uint64_t reserve = std::min(kReservedDescriptors, descriptorLimit / 2);
  const std::uint64_t cap = std::max<std::uint64_t>(descriptorLimit - reserve, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

}  // namespace http
