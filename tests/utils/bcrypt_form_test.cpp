/*
 * Checks which strings BcryptCost takes as a bcrypt hash and the cost it reads from them. The
 * refused cases vary the prefix, the cost field, and the length and alphabet of the tail.
 */
#include "utils/bcrypt_form.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BcryptForm, AcceptsOnlyWhatCryptWritesForBcrypt) {
  // 22 salt and 31 hash characters, so prefix, cost and tail make 60. The "$2$" case adds an x to
  // keep that length, leaving its prefix as the difference.
  const std::string tail(53, 'x');
  struct Case {
    std::string text;
    int cost;  // 0: refused
  };
  const Case cases[] = {
      {"$2a$10$" + tail, 10},
      {"$2b$04$" + tail, 4},
      {"$2y$31$" + tail, 31},
      {"$2y$03$" + tail, 0},
      {"$2y$32$" + tail, 0},
      {"$2y$1a$" + tail, 0},
      {"$2x$10$" + tail, 0},
      {"$2$10$" + tail + "x", 0},
      {"$2y$10$" + tail + "x", 0},
      {"$2y$10$" + tail.substr(1), 0},
      {"$2y$10$" + tail.substr(1) + "-", 0},
      {"$2y$10$" + tail.substr(1) + "$", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto cost = utils::BcryptCost(c.text);
    // A refusal folds to 0, which cannot be mistaken for an accepted cost, the lowest being 4.
    EXPECT_EQ(cost.value_or(0), c.cost) << c.text;
  }
}

}  // namespace
