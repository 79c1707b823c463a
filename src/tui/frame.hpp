#pragma once
// The values one frame shows, as the draw step collected them from the run's cells. Views are
// plain functions of these inputs.

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string_view>

#include "core/book.hpp"
#include "core/feed.hpp"
#include "core/metrics.hpp"

namespace depthwarden::tui {

struct FrameInputs {
  const book::L2Book& book;
  std::size_t depth = 0;
  bool connected = false;
  std::span<const book::AggregatedLevel> bids;  // best first
  std::span<const book::AggregatedLevel> asks;  // best first
  double volume = 0;
  double vwap = 0;
  double luld_upper = 0;
  double luld_lower = 0;
  const metrics::MetricsSnapshot& metrics;
  const std::deque<feed::TradeUpdate>& trades;  // oldest first
  const std::optional<feed::CompanyInfo>& company;
  bool luld_connected = false;
  bool luld_enabled = false;
  bool chart_enabled = false;
  const std::deque<double>& price_history;  // oldest first
  std::string_view status;
};

}  // namespace depthwarden::tui
