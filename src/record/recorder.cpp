#include "record/recorder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <span>

#include "log/log.hpp"
#include "record/checkpoint.hpp"
#include "record/file_writer.hpp"

namespace depthwarden::record {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto k_frame_interval = std::chrono::seconds(1);
constexpr auto k_flush_check = std::chrono::milliseconds(200);
// After a take of more than one item (a busy feed) the writer lets the queue fill this long before the
// next take: at the firehose that is one wake-up per ten items or so instead of one per item or two,
// which is less CPU and fewer interruptions of the feed's thread. A single item (a paced feed) is
// written at once. The queue holds far more than arrives in the pause.
constexpr auto k_busy_pause = std::chrono::milliseconds(2);
// Buffers and batches kept for reuse: as many as can be in flight; a buffer grown past the cap by a freak
// record is let go.
constexpr std::size_t k_spare_buffers = Recorder::k_queue_items;
constexpr std::size_t k_spare_capacity = 4 << 20;

spdlog::logger& lg() {
  static auto& logger = log::logger("depthwarden::record");
  return logger;
}

// A record's time in the file: its own market time when it has one, else its item's hand-over time.
std::int64_t entry_time(std::int64_t own_us, std::int64_t handed_over_us) {
  return own_us != 0 ? own_us : handed_over_us;
}

// The length of the run of updates from `first` on that share one entry time.
std::size_t same_time_run(std::span<const book::DepthUpdate> updates, std::size_t first,
                          std::int64_t handed_over_us) {
  const std::int64_t time = entry_time(updates[first].time_us, handed_over_us);
  std::size_t end = first + 1;
  while (end < updates.size() && entry_time(updates[end].time_us, handed_over_us) == time) ++end;
  return end - first;
}

}  // namespace

// The writer thread's side: its own io_context, the queue's receiving end and the file.
struct Recorder::Writer {
  asio::io_context context;
  async::Receiver<Item> receiver;
  FileWriter file;
  std::shared_ptr<feed::Locked<std::string>> error;
  std::uint32_t current_section = 0;
  std::string current_symbol;
  Bytes encoded;  // a depth batch's documents, on their way into the file
  std::int64_t previous_us = 0;
  // What a replay of the section shows at the last entry written, checkpointed every few seconds of
  // market time from the records this thread writes anyway (the feed's thread does nothing for it).
  MarketState state;
  Decoded decoded;
  Bytes checkpoint;
  std::int64_t next_checkpoint_us = 0;
  std::int64_t heat_from = 0;
  Clock::time_point frame_started{};
  std::atomic<bool> failed{false};  // read by the taps, which then stop encoding
  bool done = false;
  asio::steady_timer ticker{context};
  asio::steady_timer pause{context};
  std::mutex spare_mutex;
  std::vector<Bytes> spare;
  std::vector<std::vector<book::DepthUpdate>> spare_batches;

  Writer(const std::string& path, int level, std::shared_ptr<feed::Locked<std::string>> error_cell)
      : file(path, level), error(std::move(error_cell)) {}

  void stop_recording(const WriteError& e) {
    failed.store(true, std::memory_order_relaxed);
    lg().error("Recording stopped: {}", e.what());
    error->set(e.what());
    try {
      file.close();
    } catch (const WriteError&) {
      // The first error is the one reported.
    }
  }

  // The delta to an entry at `time_us`, which becomes the time of the last entry (times never go back).
  std::uint64_t delta_to(std::int64_t time_us) {
    const std::uint64_t delta = time_us > previous_us ? static_cast<std::uint64_t>(time_us - previous_us) : 0;
    previous_us = std::max(previous_us, time_us);
    return delta;
  }

  // A batch of depth updates, one group of entries per run of updates received together.
  void write_depth(const Item& item) {
    const std::span<const book::DepthUpdate> updates(item.depth);
    for (std::size_t first = 0; first < updates.size();) {
      const std::size_t run = same_time_run(updates, first, item.time_us);
      encoded.clear();
      append_group(encoded, updates.subspan(first, run), current_symbol);
      file.append_encoded(delta_to(entry_time(updates[first].time_us, item.time_us)), encoded.view(), run);
      for (std::size_t i = first; i < first + run; ++i) state.apply_depth(updates[i], previous_us);
      first += run;
    }
  }

  // One other record, already encoded: decoded again for the state (off the feed's thread).
  void write_document(const Item& item) {
    file.append_encoded(delta_to(item.time_us), item.documents.view(), 1);
    if (decode_document(item.documents.view(), decoded)) return;
    if (decoded.kind == Decoded::Kind::Mark) file.note_mark(decoded.mark.time_us);
    state.apply(decoded, previous_us);
  }

  void write_checkpoint() {
    checkpoint.clear();
    append_checkpoint(checkpoint, state, current_symbol, heat_from);
    file.write_checkpoint(previous_us, checkpoint.view());
    heat_from = state.heatmap.open_second();
    next_checkpoint_us = book::saturating_add(previous_us, k_checkpoint_interval_us);
  }

  // The state before an item at `time_us` is checkpointed once the interval has passed.
  void checkpoint_before(std::int64_t time_us) {
    if (time_us >= next_checkpoint_us) write_checkpoint();
  }

  void write(Item& item) {
    if (item.begin) {
      current_section = item.section;
      current_symbol = item.begin->symbol;
      previous_us = item.begin->start_us;
      file.begin_section(*item.begin);
      file.end_frame();  // the section start reaches the disk at once
      state.reset(current_symbol);
      state.time_us = previous_us;
      heat_from = 0;
      write_checkpoint();  // a section of version 2 opens with one: a scan tells the versions apart by it
    } else if (item.section == current_section) {
      if (item.depth.empty()) {
        checkpoint_before(item.time_us);
        write_document(item);
      } else {
        checkpoint_before(entry_time(item.depth.front().time_us, item.time_us));
        write_depth(item);
      }
    }
    if (file.frame_open() && frame_started == Clock::time_point{}) frame_started = Clock::now();
  }

  // A buffer or a batch the writer gave back, else a new one.
  Bytes take_buffer() {
    std::lock_guard lock(spare_mutex);
    if (spare.empty()) return {};
    Bytes buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }

  std::vector<book::DepthUpdate> take_batch() {
    {
      std::lock_guard lock(spare_mutex);
      if (!spare_batches.empty()) {
        auto batch = std::move(spare_batches.back());
        spare_batches.pop_back();
        return batch;
      }
    }
    std::vector<book::DepthUpdate> batch;
    batch.reserve(feed::k_depth_capacity);
    return batch;
  }

  void give_back(Item& item) {
    const bool keep_buffer = item.documents.capacity() > 0 && item.documents.capacity() <= k_spare_capacity;
    const bool keep_batch = item.depth.capacity() > 0;
    if (!keep_buffer && !keep_batch) return;
    item.documents.clear();
    item.depth.clear();
    std::lock_guard lock(spare_mutex);
    if (keep_buffer && spare.size() < k_spare_buffers) spare.push_back(std::move(item.documents));
    if (keep_batch && spare_batches.size() < k_spare_buffers) spare_batches.push_back(std::move(item.depth));
  }

  void end_frame_if_due(bool force) {
    if (failed || !file.frame_open()) return;
    if (!force && Clock::now() - frame_started < k_frame_interval) return;
    try {
      file.end_frame();
      frame_started = {};
    } catch (const WriteError& e) {
      stop_recording(e);
    }
  }

  asio::awaitable<void> run() {
    std::vector<Item> items;
    while (!done) {
      // (No co_await inside a short-circuit condition: g++ 12 miscompiles those.)
      const std::size_t taken = co_await receiver.receive_batch(items, k_queue_items);
      if (taken == 0) break;
      for (auto& item : items) {
        if (item.end) done = true;
        // After a failure items are taken and discarded, so the forwarders never wait on a dead file.
        if (!failed && !done) {
          try {
            write(item);
          } catch (const WriteError& e) {
            stop_recording(e);
          }
        }
        give_back(item);
      }
      items.clear();
      end_frame_if_due(false);
      if (taken > 1 && !done) co_await pause_while_busy();
    }
    if (!failed) {
      try {
        file.close();
      } catch (const WriteError& e) {
        stop_recording(e);
      }
    }
    ticker.cancel();
    receiver.release();
  }

  asio::awaitable<void> pause_while_busy() {
    pause.expires_after(k_busy_pause);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Ends the open frame once it is a second old even when no record arrives, so a crash loses at most
  // about the last second.
  asio::awaitable<void> tick() {
    while (!done) {
      ticker.expires_after(k_flush_check);
      boost::system::error_code ec;
      co_await ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (done) break;
      end_frame_if_due(false);
    }
  }
};

std::shared_ptr<Recorder> Recorder::open(const std::string& path, int level) {
  auto error = std::make_shared<feed::Locked<std::string>>();
  auto writer = std::make_unique<Writer>(path, level, error);
  auto recorder = std::shared_ptr<Recorder>(new Recorder(path, std::move(writer)));
  return recorder;
}

Recorder::Recorder(std::string path, std::unique_ptr<Writer> writer)
    : path_(std::move(path)),
      opening_note_(append_note(path_, writer->file.appended())),
      cut_back_(!writer->file.appended().damage.empty()),
      writer_(std::move(writer)) {
  error_ = writer_->error;
  auto [sender, receiver] = async::make_channel<Item>(k_queue_items);
  sender_ = std::move(sender);
  writer_->receiver = std::move(receiver);
  asio::co_spawn(writer_->context, writer_->run(), [writer = writer_.get()](std::exception_ptr error) {
    // Whatever ends the writing ends the ticker too, so the thread can finish.
    writer->done = true;
    writer->ticker.cancel();
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      lg().error("Recording stopped: {}", e.what());
      writer->error->set(e.what());
    }
  });
  asio::co_spawn(writer_->context, writer_->tick(), asio::detached);
  thread_ = std::thread([this] { writer_->context.run(); });
}

Recorder::~Recorder() {
  finish();
}

void Recorder::send_blocking(Item item) {
  auto sent = asio::co_spawn(writer_->context, sender_.send(std::move(item)), asio::use_future);
  sent.get();
}

std::shared_ptr<Tap> Recorder::begin_section(const std::string& symbol, const std::string& transport) {
  const std::uint32_t section = section_.fetch_add(1) + 1;
  Item item;
  item.section = section;
  item.time_us = feed::receive_time_us();
  item.begin = Section{symbol, transport, item.time_us};
  if (!finished_.load()) send_blocking(std::move(item));
  return std::make_shared<Tap>(shared_from_this(), section, symbol);
}

void Recorder::finish() {
  if (finished_.exchange(true)) return;
  Item end;
  end.end = true;
  send_blocking(std::move(end));
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> Recorder::push(Item item) {
  if (finished_.load(std::memory_order_relaxed)) co_return;
  co_await sender_.send(std::move(item));
}

Recorder::Item Recorder::new_item(std::uint32_t section) {
  Item item;
  item.section = section;
  item.time_us = feed::receive_time_us();
  return item;
}

bool Recorder::taking_records() const {
  return !finished_.load(std::memory_order_relaxed) && !writer_->failed.load(std::memory_order_relaxed);
}

Tap::Tap(std::shared_ptr<Recorder> recorder, std::uint32_t section, std::string symbol)
    : recorder_(std::move(recorder)), section_(section), symbol_(std::move(symbol)) {}

asio::awaitable<void> Tap::depth(std::vector<book::DepthUpdate>& batch) {
  if (batch.empty() || !recorder_->taking_records()) co_return;
  Recorder::Item item = recorder_->new_item(section_);
  item.depth = recorder_->writer_->take_batch();
  item.depth.swap(batch);
  co_await recorder_->push(std::move(item));
}

asio::awaitable<void> Tap::hand_over_one(const Record& record, std::int64_t own_time_us) {
  if (!recorder_->taking_records()) co_return;
  Recorder::Item item = recorder_->new_item(section_);
  item.time_us = entry_time(own_time_us, item.time_us);
  item.documents = recorder_->writer_->take_buffer();
  append_document(item.documents, record, symbol_);
  co_await recorder_->push(std::move(item));
}

// (Records built as named locals: g++ 12 destroys aggregate temporaries inside co_await twice.)
asio::awaitable<void> Tap::trade(const feed::TradeUpdate& trade) {
  const Record record(trade);
  co_await hand_over_one(record, trade.time_us);
}

asio::awaitable<void> Tap::rt_volume(const feed::RtVolumeUpdate& update) {
  const Record record(update);
  co_await hand_over_one(record);
}

asio::awaitable<void> Tap::company(const feed::CompanyInfo& info) {
  const Record record(info);
  co_await hand_over_one(record);
}

asio::awaitable<void> Tap::status(const std::string& text) {
  const Record record(StatusText{text});
  co_await hand_over_one(record);
}

asio::awaitable<void> Tap::luld(const feed::LuldUpdate& bands) {
  const Record record(bands);
  co_await hand_over_one(record);
}

asio::awaitable<void> Tap::connection(const ConnectionChange& change) {
  const Record record(change);
  co_await hand_over_one(record);
}

asio::awaitable<void> Tap::mark(const Mark& mark) {
  const Record record(mark);
  co_await hand_over_one(record, mark.time_us);
}

}  // namespace depthwarden::record
