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
#include <tuple>

#include "async/strand.hpp"
#include "async/wait.hpp"
#include "core/dispatch.hpp"
#include "core/feed_health.hpp"
#include "log/log.hpp"
#include "record/sections.hpp"
#include "record/seek.hpp"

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
  // After a seek the clock goes on from the entry reached.
  void restart_at(double at_us) { reanchor(at_us); }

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

// What the wait before an entry ends with.
enum class Wait { Go, Seek, Over };

struct ReplayTask {
  ReplaySource source;
  std::shared_ptr<feed::ReplayControl> control;
  async::WatchReceiver<bool> shutdown;
  feed::FeedSenders senders;
  async::Sender<feed::LuldUpdate> bands;
  // The feed's connection as the recording says it was: connected until an entry says otherwise.
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<feed::Locked<std::string>> failure;
  std::shared_ptr<feed::FeedHealth> health;
  MarketState state;         // a seek's, reused
  bool holding = false;      // the entry read by a seek waits to be played
  bool index_shown = false;  // the index's span and marks are in the control

  // A connection change: the screen shows DISCONNECTED and the reason from here to the entry that has
  // the connection back, and the replay line the outage.
  void apply_connection(const ConnectionChange& change, std::int64_t market_us) {
    failure->set(change.connected ? std::string() : change.reason);
    connected->store(change.connected);
    const bool lasting = control->outage_from_us.load() != 0 && control->outage_to_us.load() == 0;
    if (!change.connected && !lasting) {
      control->outage_to_us.store(0);
      control->outage_from_us.store(market_us);
    } else if (change.connected && lasting) {
      control->outage_to_us.store(market_us);
    }
  }

  // An entry of the run's own: a connection change or a mark (shown at the time it passes).
  void apply_note(const Decoded& document, std::int64_t market_us) {
    if (document.kind == Decoded::Kind::Connection) {
      apply_connection(document.connection, market_us);
    } else {
      control->mark.set(feed::ReplayMark{market_us, document.mark.label});
    }
  }

  // The scan's progress and, once the index is complete, the section's end and marks.
  void report_index() {
    const SectionIndex& index = *source.index;
    control->index_percent.store(index.progress.load());
    if (index_shown || !index.complete.load()) return;
    index_shown = true;
    std::lock_guard lock(index.mutex);
    control->end_us.store(index.end_us);
    control->marks.set(index.marks);
    if (!index.refusal.empty()) lg().warn("{}; the file was scanned instead", index.refusal);
  }

  void report(const Cursor& cursor) {
    control->position_us.store(cursor.time_us(source.section.start_us));
    report_index();
    const SectionIndex& index = *source.index;
    if (!index.complete.load()) return;
    const std::uint64_t total = index.end_entries - std::min(index.end_entries, index.first_entries);
    const std::uint64_t done =
        source.reader->entries() - std::min(source.reader->entries(), index.first_entries);
    if (total > 0) control->percent.store(static_cast<int>(std::min<std::uint64_t>(done * 100 / total, 100)));
  }

  bool seek_wanted() const { return source.index->complete.load() && control->seek_to_us.load() != 0; }

  // Waits until the replay clock reaches `target_us` (or a seek is asked for).
  asio::awaitable<Wait> wait_until(Pacer& pacer, feed::Dispatcher& dispatcher, double target_us) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (async::stop_requested(shutdown)) co_return Wait::Over;
      report_index();
      if (seek_wanted()) co_return Wait::Seek;
      if (pacer.now_us() >= target_us && !pacer.paused()) co_return Wait::Go;
      if (pacer.full_speed()) co_return Wait::Go;
      if (pacer.paused() && control->steps.load() > 0) {
        control->steps.fetch_sub(1);
        co_return Wait::Go;
      }
      // Whatever is gathered is due now: show it before sleeping.
      if (dispatcher.has_pending()) {
        const bool gone = co_await dispatcher.flush();
        if (gone) co_return Wait::Over;
      }
      timer.expires_after(pacer.wait_for(target_us));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Until the forwarders have applied everything sent so far (they share this thread: once the channels
  // are empty and their wake-ups have run, nothing sent before is left to apply).
  asio::awaitable<void> drained() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int quiet = 0; quiet < 2;) {
      const std::size_t queued = senders.depth.queued() + senders.trades.queued() +
                                 senders.rt_volume.queued() + senders.company.queued() +
                                 senders.status.queued() + bands.queued();
      quiet = queued == 0 ? quiet + 1 : 0;
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Goes to the time asked for: the state there into the cells, the clock on from there. False when the
  // run is over.
  asio::awaitable<bool> seek(feed::Dispatcher& dispatcher, Pacer& pacer, Cursor& cursor, Entry& entry) {
    const std::int64_t target = control->seek_to_us.exchange(0);
    if (co_await dispatcher.flush()) co_return false;
    co_await drained();
    const SeekResult result =
        load_state(*source.reader, *source.index, source.section.symbol, target, state, entry);
    if (!result.done) {
      // A point the index names holds no checkpoint: the index is not the file's; scan instead.
      lg().warn("{}; the file is scanned instead", result.refusal);
      if (source.index->from_scan) co_return true;  // a scan's own points: the seek is given up
      control->seek_to_us.store(target);            // taken again once the scan is done
      index_shown = false;
      start_scan(source, result.refusal);
      co_return true;
    }
    holding = result.holding;
    if (auto cells = control->cells.get()) show_state(state, *cells);
    control->outage_from_us.store(state.connected ? 0 : state.outage_from_us);
    control->outage_to_us.store(0);
    cursor.recorded_us =
        static_cast<std::uint64_t>(std::max<std::int64_t>(state.time_us - source.section.start_us, 0));
    cursor.paced_us = cursor.recorded_us;
    pacer.restart_at(static_cast<double>(cursor.paced_us));
    dispatcher.set_time(state.time_us);
    control->finished.store(false);
    control->stop_reason.set({});
    report(cursor);
    control->seeks.fetch_add(1);
    co_return true;
  }

  // One entry to the channels. False when the run is over.
  asio::awaitable<bool> play(feed::Dispatcher& dispatcher, Entry& entry, std::int64_t market_us) {
    if (entry.document.kind == Decoded::Kind::Connection || entry.document.kind == Decoded::Kind::Mark) {
      // What came before it is on the screen first, as it was live.
      if (dispatcher.has_pending()) {
        // (Not in the condition: g++ 12 miscompiles a co_await inside a short-circuit.)
        const bool gone = co_await dispatcher.flush();
        if (gone) co_return false;
      }
      apply_note(entry.document, market_us);
      co_return true;
    }
    if (entry.document.kind == Decoded::Kind::Luld) {
      if (dispatcher.has_pending()) {
        const bool gone = co_await dispatcher.flush();
        if (gone) co_return false;
      }
      co_await bands.send(entry.document.bands);
      co_return true;
    }
    auto& message = entry.document.envelope.message;
    if (is_book_clear(message)) {
      // A reconnection's new book: the rows before it go now, as they went in the live run (the relay
      // dispatch would take the document for an update of one row). Its connection was up before its
      // first document, which the recorded change (looked at every 20 ms) may come after.
      health->reconnections.fetch_add(1, std::memory_order_relaxed);
      if (co_await dispatcher.flush()) co_return false;
      if (!connected->load()) apply_connection({true, {}}, market_us);
      book::DepthUpdate clear;
      clear.operation = book::DepthOperation::Clear;
      clear.time_us = market_us;
      co_return co_await senders.depth.send(std::move(clear));
    }
    if (dispatcher.gather(message)) co_return true;
    co_return !co_await dispatcher.dispatch(message);
  }

  // Plays the section from where the reader is to its end. Over: the run is over.
  asio::awaitable<Wait> play_to_end(feed::Dispatcher& dispatcher, Pacer& pacer, Cursor& cursor,
                                    Entry& entry) {
    std::uint64_t count = 0;
    for (;;) {
      if (!holding && !source.reader->next(entry)) break;
      holding = false;
      if (entry.document.kind == Decoded::Kind::Section) break;        // the next run's section
      if (entry.document.kind == Decoded::Kind::Checkpoint) continue;  // of its time 0: nothing to show
      feed::count_document(*health);
      if (!cursor.advance(entry.delta_us)) {
        lg().info("Replay skips a gap of {} s in the recording", entry.delta_us / 1'000'000);
      }
      // The recorded time is the market time of the entry's records, as it was in the live run.
      const std::int64_t market_us = cursor.time_us(source.section.start_us);
      dispatcher.set_time(market_us);
      const std::int64_t pause_at = control->pause_at_us.load();
      const bool pause_here = pause_at != 0 && market_us > pause_at;
      if (pause_here) {
        control->paused.store(true);
        control->pause_at_us.store(0);
      }
      ++count;
      if (pause_here || count % k_check_every == 0 || !pacer.full_speed() || seek_wanted()) {
        report(cursor);
        const Wait wait = co_await wait_until(pacer, dispatcher, static_cast<double>(cursor.paced_us));
        if (wait == Wait::Over) co_return Wait::Over;
        if (wait == Wait::Seek) {
          if (!co_await seek(dispatcher, pacer, cursor, entry)) co_return Wait::Over;
          continue;
        }
      }
      pacer.jump_to(static_cast<double>(cursor.paced_us));
      if (!co_await play(dispatcher, entry, market_us)) co_return Wait::Over;
    }
    if (dispatcher.has_pending()) {
      const bool gone = co_await dispatcher.flush();
      if (gone) co_return Wait::Over;
    }
    co_return Wait::Go;
  }

  void finish(const Cursor& cursor) {
    report(cursor);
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

  // At the end a seek (back) plays on from where it goes.
  asio::awaitable<bool> wait_for_seek() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!seek_wanted()) {
      if (async::stop_requested(shutdown)) co_return false;
      report_index();
      timer.expires_after(k_poll);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

  asio::awaitable<void> run() {
    feed::Dispatcher dispatcher(senders);
    Pacer pacer(*control);
    Entry entry;
    Cursor cursor;
    for (;;) {
      if (co_await play_to_end(dispatcher, pacer, cursor, entry) == Wait::Over) co_return;
      finish(cursor);
      // A seek shows its state in the run's cells: a replay without them (feeding its channels only)
      // ends here and closes them.
      if (!control->cells.get()) co_return;
      const bool asked = co_await wait_for_seek();
      if (!asked) co_return;
      if (!co_await seek(dispatcher, pacer, cursor, entry)) co_return;
    }
  }
};

}  // namespace

namespace {

// The section by the file's index: the first whose symbol is `symbol` (the first of all when none is
// given), the reader just after its start. False when the index leads to none.
bool find_section_by_index(FileReader& reader, const std::vector<IndexPoint>& points,
                           const SectionChoice& choice, ReplaySource& out) {
  Decoded decoded;
  std::uint64_t delta = 0;
  std::string_view document;
  std::uint32_t number = 0;
  for (const IndexPoint& point : points) {
    if (point.kind != IndexPoint::Kind::Section) continue;
    ++number;
    if (choice.number && number != *choice.number) continue;
    reader.seek(point.offset, point.entries);
    if (!reader.next_raw(delta, document) || !is_section_document(document) ||
        decode_document(document, decoded))
      return false;
    if (!choice.symbol || decoded.section.symbol == *choice.symbol) {
      out.section = decoded.section;
      out.number = number;
      return true;
    }
    if (choice.number) return false;  // the numbered one is not of the symbol: find_section says so
  }
  return false;
}

}  // namespace

void start_scan(ReplaySource& source, std::string refusal) {
  auto index = std::make_shared<SectionIndex>();
  index->from_scan = true;
  index->start_us = source.section.start_us;
  index->refusal = std::move(refusal);
  source.index = index;
  source.counter = std::jthread([path = source.reader->path(), section = source.section, place = source.place,
                                 index, entries = source.entries](std::stop_token stop) {
    try {
      FileReader scan(path);
      scan.seek(place.offset, place.entries_before);
      std::uint64_t delta = 0;
      std::string_view document;
      for (std::uint64_t i = 0; i <= place.skip; ++i) scan.next_raw(delta, document);  // up to the start
      index->first_entries = scan.entries();
      scan_section(scan, section.start_us, section.symbol, *index, [&] { return stop.stop_requested(); });
      if (!stop.stop_requested()) entries->store(index->end_entries - index->first_entries);
    } catch (const std::exception&) {
      // The replay's own reader reports what is wrong with the file; seeking has no points.
      index->complete.store(true);
    }
  });
}

ReplaySource open_replay(const std::string& path, const SectionChoice& choice) {
  ReplaySource source;
  source.reader = std::make_unique<FileReader>(path);
  const IndexRead index = read_index(path, source.reader->file_size());
  const bool by_index =
      !index.points.empty() && find_section_by_index(*source.reader, index.points, choice, source);
  if (!by_index) {
    source.reader->seek(k_header_size, 0);
    std::tie(source.section, source.number) = find_section(*source.reader, choice);
  }
  const auto [offset, skip] = source.reader->last_entry_place();
  source.place = {offset, skip, source.reader->entries() - 1 - skip};
  source.index->start_us = source.section.start_us;
  if (by_index && skip == 0 && section_from_index(index.points, offset, *source.index)) {
    source.index->first_entries = source.reader->entries();
    source.entries->store(source.index->end_entries - source.index->first_entries);
  } else {
    start_scan(source, index.refusal);
  }
  return source;
}

feed::FeedStart start_replay(asio::any_io_executor executor, ReplaySource source,
                             std::shared_ptr<feed::ReplayControl> control,
                             async::WatchReceiver<bool> shutdown) {
  auto [senders, receivers] = feed::make_feed_channels();
  auto [band_sender, band_receiver] = async::make_channel<feed::LuldUpdate>(feed::k_luld_capacity);
  // Connected unless the recording says otherwise (a file of a run's outage).
  auto connected = std::make_shared<std::atomic<bool>>(true);
  auto failure = std::make_shared<feed::Locked<std::string>>();
  control->position_us.store(source.section.start_us);
  control->start_us.store(source.section.start_us);
  control->section_number = source.number;
  auto health = std::make_shared<feed::FeedHealth>();
  // The file's name, not its folders: the health line has little room.
  const std::string& path = source.reader->path();
  health->endpoint.set("replay " + path.substr(path.find_last_of('/') + 1));
  auto task = std::make_shared<ReplayTask>(ReplayTask{std::move(source), control, std::move(shutdown),
                                                      std::move(senders), std::move(band_sender), connected,
                                                      failure, health});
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
  started.failure = std::move(failure);
  started.bands = std::move(band_receiver);
  started.replay = std::move(control);
  started.health = std::move(health);
  return started;
}

}  // namespace depthwarden::record
