#pragma once
// Owns every value of one frame so that tests can change a few and render.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/book.hpp"
#include "core/feed.hpp"
#include "core/metrics.hpp"
#include "term/buffer.hpp"
#include "term/widgets.hpp"
#include "tui/frame.hpp"

namespace depthwarden::tui::testing {

struct FrameFixture {
  book::L2Book book{"AAPL"};
  std::size_t depth = 10;
  bool connected = true;
  std::vector<book::AggregatedLevel> bids;
  std::vector<book::AggregatedLevel> asks;
  double volume = 0, vwap = 0, luld_upper = 0, luld_lower = 0;
  metrics::MetricsSnapshot metrics;
  std::deque<feed::TradeUpdate> trades;
  std::optional<feed::CompanyInfo> company;
  bool luld_connected = false, luld_enabled = false, chart_enabled = false;
  std::deque<double> price_history;
  std::string status;
  std::string feed_failure;
  bool feed_retries = true;
  std::string luld_failure;

  BookInputs book_inputs() const {
    BookInputs in{book_top(book), depth,      connected, bids,    asks,           volume,       vwap,
                  luld_upper,     luld_lower, metrics,   company, luld_connected, luld_enabled, status};
    in.feed_failure = feed_failure;
    in.feed_retries = feed_retries;
    in.luld_failure = luld_failure;
    return in;
  }
  FrameInputs inputs() const { return FrameInputs{book_inputs(), {trades}, {price_history}, chart_enabled}; }

  // Puts one row per side into the book, so that it is not empty and has a spread.
  void add_row(book::Side side, double price, std::int64_t size, std::int32_t position = 0) {
    book.apply_update(book::DepthUpdate{"MM", price, size, position, side, book::DepthOperation::Insert});
  }
};

inline book::AggregatedLevel level(double price, std::int64_t size,
                                   std::vector<std::pair<std::string, std::int64_t>> contributors = {}) {
  if (contributors.empty()) contributors.push_back({"NSDQ", size});
  return book::AggregatedLevel{price, size, std::move(contributors)};
}

inline std::string text_of(const term::Line& line) {
  std::string text;
  for (const auto& span : line.spans) text += span.text;
  return text;
}

inline std::vector<std::string> texts_of(const std::vector<term::Line>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(text_of(line));
  return texts;
}

// Text of the buffer row y from column x over n columns.
inline std::string cells_text(const term::Buffer& buffer, int x, int y, int n) {
  std::string text;
  for (int i = x; i < x + n; ++i) text += buffer.at(i, y).text();
  return text;
}

}  // namespace depthwarden::tui::testing
