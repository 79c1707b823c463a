#pragma once
// The depth updates of a busy book, for the recording benchmarks: 20 rows a side on a cent grid around a
// mid that walks slowly, round lots, six market makers.

#include <cmath>
#include <cstdint>
#include <random>

#include "core/book.hpp"

namespace depthwarden::bench {

inline constexpr const char* k_busy_makers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"};

// A step of the mid's walk: one time in 16 a cent up or down.
inline void walk_mid(std::mt19937_64& random, double& mid) {
  if (random() % 16 == 0) mid += (random() % 2 == 0 ? 0.01 : -0.01);
}

// An update of a random row of the book around `mid`.
inline book::DepthUpdate busy_book_update(std::mt19937_64& random, double mid) {
  book::DepthUpdate u;
  u.side = random() % 2 == 0 ? book::Side::Bid : book::Side::Ask;
  u.position = static_cast<std::int32_t>(random() % 20);
  const double offset = 0.01 * (u.position + 1);
  u.price = std::round((u.side == book::Side::Bid ? mid - offset : mid + offset) * 100) / 100;
  u.size = static_cast<std::int64_t>(100 * (1 + random() % 30));
  u.market_maker = k_busy_makers[random() % 6];
  u.operation = book::DepthOperation::Update;
  return u;
}

}  // namespace depthwarden::bench
