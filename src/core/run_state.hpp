#pragma once
// The shared cells of one symbol run. Every cell is shared by reference counting between the run, its
// forwarding tasks, the feeds and the UI; locked cells have a mutex each, flags and the display depth
// are atomics. A writer holds one cell lock at a time, except that the heatmap's history may be locked
// while the book's lock is held (always book first, then heatmap; the trade forwarder reads the book's best
// prices and lets it go before it locks the history).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/book.hpp"
#include "core/feed.hpp"
#include "core/feed_health.hpp"
#include "core/heatmap_history.hpp"
#include "core/metrics.hpp"
#include "core/trade_sizes.hpp"

namespace depthwarden::feed {

// The tape keeps the newest 200 trades, the chart the newest 300 trade prices (newest at the back).
inline constexpr std::size_t k_tape_capacity = 200;
inline constexpr std::size_t k_price_history_capacity = 300;

// A section of the recording a replay plays, as `/` lists them.
struct RecordingSection {
  std::uint32_t number = 0;  // from 1, in file order
  std::string symbol;
  std::string transport;
  std::int64_t start_us = 0;   // UTC
  std::int64_t length_us = 0;  // recorded time from its start to its last entry
};

// The sections found so far by a pass over the file beside the replay; `done` once the pass is over.
struct RecordingSections {
  std::vector<RecordingSection> sections;
  bool done = false;
};

// The last mark a replay passed: its market time (0: none yet) and the label typed for it.
struct ReplayMark {
  std::int64_t time_us = 0;
  std::string label;
};

// The state of a replay that the UI shows and steers: written by the replay feed (position, percent,
// finished, stop reason) and by the UI's keys (speed, paused). Plain atomics: each value stands alone.
struct SymbolRunState;

struct ReplayControl {
  static constexpr double k_min_speed = 1.0 / 64;
  static constexpr double k_max_speed = 1024;

  std::atomic<double> speed{1};  // 0: as fast as possible
  std::atomic<bool> paused{false};
  std::atomic<bool> finished{false};
  std::atomic<std::int64_t> position_us{0};  // recorded UTC time of the latest replayed entry
  std::atomic<int> percent{0};               // of the section's entries replayed so far
  Locked<std::string> stop_reason;           // where a damaged file stopped the replay; empty otherwise

  // Seeking. The UI asks (a target, steps), the replay takes the request when it can (its index built).
  std::atomic<std::int64_t> seek_to_us{0};   // recorded UTC time to go to; 0: none asked
  std::atomic<std::uint32_t> steps{0};       // entries to play one by one while paused (`n`)
  std::atomic<std::int64_t> pause_at_us{0};  // pause before the first entry after this time; 0: never
  std::atomic<std::int64_t> start_us{0};     // the section's start and end (0 until known)
  std::atomic<std::int64_t> end_us{0};
  std::atomic<int> index_percent{100};      // how far the scan for seek points is (100: done)
  std::atomic<std::uint64_t> seeks{0};      // seeks done
  Locked<std::vector<std::int64_t>> marks;  // the section's marked times, ascending
  // The run's cells, which a seek sets whole: the run puts them here (without this control) before its
  // screen starts.
  Locked<std::shared_ptr<SymbolRunState>> cells;
  // What the recording says beside its records, written by the replay feed as it passes: the last
  // outage, from the entry that lost the connection to the one that had it back (0 while it lasts; both 0
  // before any), and the last mark.
  std::atomic<std::int64_t> outage_from_us{0};
  std::atomic<std::int64_t> outage_to_us{0};
  Locked<ReplayMark> mark;
  // The file's sections for `/` (shared by the runs of every section of one replay; null: none to
  // offer) and the number of the section playing.
  std::shared_ptr<Locked<RecordingSections>> sections;
  std::uint32_t section_number = 0;
};

// The run's way to write a mark into its recording (from the UI's thread; it does not wait for the file).
using MarkWriter = std::function<void(std::int64_t time_us, std::string label)>;

struct SymbolRunState {
  std::shared_ptr<Locked<book::L2Book>> book;
  // The book's resting size by price over the run's market time, and the volume traded by price (a new
  // connection continues both).
  std::shared_ptr<Locked<heatmap::History>> heatmap;
  std::shared_ptr<std::atomic<std::size_t>> depth;
  std::shared_ptr<Locked<metrics::MetricsTracker>> metrics;
  std::shared_ptr<Locked<std::deque<TradeUpdate>>> trades;
  // Every trade size of the run, for the tape's big-print size.
  std::shared_ptr<Locked<trade_sizes::TradeSizes>> trade_sizes;
  std::shared_ptr<Locked<double>> volume;
  std::shared_ptr<Locked<double>> vwap;
  std::shared_ptr<Locked<std::optional<CompanyInfo>>> company_info;
  std::shared_ptr<Locked<double>> luld_upper;
  std::shared_ptr<Locked<double>> luld_lower;
  std::shared_ptr<std::atomic<bool>> luld_connected;
  std::shared_ptr<std::atomic<bool>> luld_enabled;
  std::shared_ptr<std::atomic<bool>> chart_enabled;
  std::shared_ptr<Locked<std::deque<double>>> price_history;
  std::shared_ptr<Locked<std::string>> status;
  // Replaced at run start by the flag every feed hands over in its FeedStart, whatever the transport
  // (a feed that could not start hands over one that stays false).
  std::shared_ptr<std::atomic<bool>> connected;
  // Why the feed's last connection attempt failed (log text, API key masked); empty once it connects.
  std::shared_ptr<Locked<std::string>> feed_failure;
  // Whether the feed connects again by itself (the screen then says it is retrying).
  bool feed_retries = true;
  // Replaced at run start by the feed's own, when it keeps one.
  std::shared_ptr<FeedHealth> health;
  // Why the LULD feed's last attempt failed; empty once it subscribes and while LULD is off.
  std::shared_ptr<Locked<std::string>> luld_failure;
  // Set while replaying a recording; null for a live run.
  std::shared_ptr<ReplayControl> replay;
  // Set while recording: empty text while the recording works, the reason once it stopped.
  std::shared_ptr<Locked<std::string>> recording_error;
  // Set while recording a live run: writes a mark (`b`).
  MarkWriter mark;
};

// The two switches a run starts with, by name: `make_run_state(symbol, depth, {.chart = true})`.
struct RunSwitches {
  bool luld = false;   // the LULD bands (the LULD feed runs while this is on)
  bool chart = false;  // the price chart
};

// Fresh cells for one run: an empty book for the symbol, an empty heatmap history, a new tracker, empty
// tape, history and status,
// zero volume, VWAP and bands, no company information, the flags false except the two switches.
SymbolRunState make_run_state(std::string_view symbol, std::size_t depth, RunSwitches switches);

// The forwarders' bounded appends: push at the back, drop from the front beyond the capacity.
void append_trade(Locked<std::deque<TradeUpdate>>& trades, TradeUpdate trade);
void append_price(Locked<std::deque<double>>& history, double price);

}  // namespace depthwarden::feed
