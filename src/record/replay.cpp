#include "record/replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "async/strand.hpp"
#include "async/wait.hpp"
#include "core/dispatch.hpp"
#include "log/log.hpp"

namespace depthwarden::record {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Longest single sleep: keys (pause, speed) and the shutdown signal take effect within this.
constexpr auto k_poll = std::chrono::milliseconds(20);
// At full speed the shutdown signal and the progress are looked at every this many entries.
constexpr std::uint64_t k_check_every = 4096;
// A gap between entries longer than this is not waited for, at any speed: a recording that jumps
// minutes (a feed outage) or years (a damaged or hostile clock) plays on at once. Shorter gaps are
// paced as recorded. The recorded times themselves are kept, for the position shown.
constexpr std::uint64_t k_longest_paced_gap_us = 60'000'000;

// The entries' recorded time since the section start and the time the replay paces by.
struct Cursor {
  std::uint64_t recorded_us = 0;  // saturates instead of wrapping
  std::uint64_t paced_us = 0;     // without the gaps that are not waited for

  // The recorded time of the entry reached, from the section's start; saturates at the int64 limit.
  std::int64_t time_us(std::int64_t start_us) const {
    const auto since = static_cast<std::int64_t>(std::min<std::uint64_t>(recorded_us, INT64_MAX));
    return book::saturating_add(start_us, since);
  }
  // False when the gap is too long to wait for.
  bool advance(std::uint64_t delta_us) {
    recorded_us = delta_us > UINT64_MAX - recorded_us ? UINT64_MAX : recorded_us + delta_us;
    if (delta_us > k_longest_paced_gap_us) return false;
    paced_us += delta_us;
    return true;
  }
};

spdlog::logger& lg() {
  static auto& logger = log::logger("depthwarden::replay");
  return logger;
}

// The replay clock: recorded microseconds since the section start, advancing at `speed` times real
// time while not paused. It is re-anchored whenever the speed or the pause changes.
class Pacer {
 public:
  explicit Pacer(feed::ReplayControl& control) : control_(control) { reanchor(0); }

  // Recorded time reached by the clock now (and follows any change of speed or pause).
  double now_us() {
    const double speed = control_.speed.load();
    const bool paused = control_.paused.load();
    if (speed != speed_ || paused != paused_) reanchor(clock_at(Clock::now()));
    return clock_at(Clock::now());
  }
  bool paused() const { return paused_; }
  bool full_speed() const { return speed_ == 0 && !paused_; }
  // Real time until the clock reaches `target_us`, at most k_poll.
  Clock::duration wait_for(double target_us) const {
    if (paused_ || speed_ <= 0) return k_poll;
    const auto left =
        std::chrono::duration<double, std::micro>((target_us - clock_at(Clock::now())) / speed_);
    return std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(left), k_poll);
  }
  // At full speed the clock jumps to each entry as it is sent.
  void jump_to(double at_us) {
    if (full_speed()) anchor_us_ = at_us;
  }

 private:
  double clock_at(Clock::time_point t) const {
    if (paused_ || speed_ <= 0) return anchor_us_;
    return anchor_us_ + std::chrono::duration<double, std::micro>(t - anchor_real_).count() * speed_;
  }
  void reanchor(double at_us) {
    anchor_us_ = at_us;
    anchor_real_ = Clock::now();
    speed_ = control_.speed.load();
    paused_ = control_.paused.load();
  }

  feed::ReplayControl& control_;
  double anchor_us_ = 0;
  Clock::time_point anchor_real_;
  double speed_ = 1;
  bool paused_ = false;
};

struct ReplayTask {
  ReplaySource source;
  std::shared_ptr<feed::ReplayControl> control;
  async::WatchReceiver<bool> shutdown;
  feed::FeedSenders senders;
  async::Sender<feed::LuldUpdate> bands;

  void report(const Cursor& cursor, std::uint64_t count) {
    control->position_us.store(cursor.time_us(source.section.start_us));
    const std::uint64_t total = source.entries->load();
    if (total > 0)
      control->percent.store(static_cast<int>(std::min<std::uint64_t>(count * 100 / total, 100)));
  }

  // Waits until the replay clock reaches `target_us`; false when the run is over.
  asio::awaitable<bool> wait_until(Pacer& pacer, feed::Dispatcher& dispatcher, double target_us) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (async::stop_requested(shutdown)) co_return false;
      if (pacer.now_us() >= target_us && !pacer.paused()) co_return true;
      if (pacer.full_speed()) co_return true;
      // Whatever is gathered is due now: show it before sleeping.
      if (dispatcher.has_pending()) {
        const bool gone = co_await dispatcher.flush();
        if (gone) co_return false;
      }
      timer.expires_after(pacer.wait_for(target_us));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> run() {
    feed::Dispatcher dispatcher(senders);
    Pacer pacer(*control);
    Entry entry;
    Cursor cursor;
    std::uint64_t count = 0;
    bool running = true;
    while (running && source.reader->next(entry)) {
      if (entry.document.kind == Decoded::Kind::Section) break;  // the next run's section
      if (!cursor.advance(entry.delta_us)) {
        lg().info("Replay skips a gap of {} s in the recording", entry.delta_us / 1'000'000);
      }
      // The recorded time is the market time of the entry's records, as it was in the live run.
      const std::int64_t market_us = cursor.time_us(source.section.start_us);
      dispatcher.set_time(market_us);
      if (++count % k_check_every == 0 || !pacer.full_speed()) {
        report(cursor, count);
        const bool go_on = co_await wait_until(pacer, dispatcher, static_cast<double>(cursor.paced_us));
        if (!go_on) co_return;
      }
      pacer.jump_to(static_cast<double>(cursor.paced_us));
      if (entry.document.kind == Decoded::Kind::Connection || entry.document.kind == Decoded::Kind::Mark) {
        continue;
      }
      if (entry.document.kind == Decoded::Kind::Luld) {
        if (dispatcher.has_pending()) {
          const bool gone = co_await dispatcher.flush();
          if (gone) co_return;
        }
        co_await bands.send(entry.document.bands);
        continue;
      }
      auto& message = entry.document.envelope.message;
      if (is_book_clear(message)) {
        // A reconnection's new book: the rows before it go now, as they went in the live run (the relay
        // dispatch would take the document for an update of one row).
        if (co_await dispatcher.flush()) co_return;
        book::DepthUpdate clear;
        clear.operation = book::DepthOperation::Clear;
        clear.time_us = market_us;
        if (!co_await senders.depth.send(std::move(clear))) co_return;
        continue;
      }
      if (!dispatcher.gather(message)) {
        const bool gone = co_await dispatcher.dispatch(message);
        if (gone) running = false;
      }
    }
    if (running && dispatcher.has_pending()) co_await dispatcher.flush();
    report(cursor, count);
    if (!source.reader->stop_reason().empty()) {
      lg().warn("Replay stopped early: {}", source.reader->stop_reason());
      control->stop_reason.set(source.reader->stop_reason());
    } else {
      control->percent.store(100);
    }
    control->finished.store(true);
    lg().info("Replay finished: {} entries of {}", source.reader->entries(),
              log::escape(source.section.symbol));
  }
};

}  // namespace

namespace {

// Advances to the first section of `symbol` (any section when none is given), decoding sections only.
// Throws ReadError when the file does not start with a section or has no such section.
Section find_section(FileReader& reader, const std::optional<std::string>& symbol) {
  std::uint64_t delta = 0;
  std::string_view document;
  bool first = true;
  Decoded decoded;
  while (reader.next_raw(delta, document)) {
    const bool section = is_section_document(document);
    if (first && !section) throw ReadError(fmt::format("{} does not start with a section", reader.path()));
    first = false;
    if (!section) continue;
    if (auto error = decode_document(document, decoded)) {
      throw ReadError(fmt::format("{}: undecodable section near byte {}: {}", reader.path(),
                                  reader.file_offset(), error->text()));
    }
    if (!symbol || decoded.section.symbol == *symbol) return decoded.section;
  }
  if (first) {
    throw ReadError(reader.stop_reason().empty() ? fmt::format("{} holds no recorded section", reader.path())
                                                 : reader.stop_reason());
  }
  std::string text = fmt::format("{} holds no section for {}", reader.path(), symbol.value_or(""));
  if (!reader.stop_reason().empty()) text += " (" + reader.stop_reason() + ")";
  throw ReadError(text);
}

}  // namespace

ReplaySource open_replay(const std::string& path, const std::optional<std::string>& symbol) {
  ReplaySource source;
  source.reader = std::make_unique<FileReader>(path);
  source.section = find_section(*source.reader, symbol);
  source.counter = std::jthread([path, symbol, entries = source.entries](std::stop_token stop) {
    try {
      FileReader scan(path);
      find_section(scan, symbol);
      std::uint64_t count = 0;
      std::uint64_t delta = 0;
      std::string_view document;
      while (!stop.stop_requested() && scan.next_raw(delta, document) && !is_section_document(document))
        ++count;
      if (!stop.stop_requested()) entries->store(count);
    } catch (const std::exception&) {
      // The replay's own reader reports what is wrong with the file; the progress stays unknown.
    }
  });
  return source;
}

feed::FeedStart start_replay(asio::any_io_executor executor, ReplaySource source,
                             std::shared_ptr<feed::ReplayControl> control,
                             async::WatchReceiver<bool> shutdown) {
  auto [senders, receivers] = feed::make_feed_channels();
  auto [band_sender, band_receiver] = async::make_channel<feed::LuldUpdate>(feed::k_luld_capacity);
  auto connected = std::make_shared<std::atomic<bool>>(true);  // a recording is always "connected"
  control->position_us.store(source.section.start_us);
  auto task = std::make_shared<ReplayTask>(ReplayTask{std::move(source), control, std::move(shutdown),
                                                      std::move(senders), std::move(band_sender)});
  asio::co_spawn(
      async::new_strand(executor), [task]() -> asio::awaitable<void> { co_await task->run(); },
      [task](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          lg().error("Replay failed: {}", e.what());
        }
        task->control->finished.store(true);
      });
  // The channels close when the task object goes (its senders with it).
  feed::FeedStart started;
  started.receivers = std::move(receivers);
  started.connected = std::move(connected);
  started.bands = std::move(band_receiver);
  started.replay = std::move(control);
  return started;
}

}  // namespace depthwarden::record
