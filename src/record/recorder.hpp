#pragma once
// Recording off the hot path: the run's forwarders hand the records they apply to a Tap. A batch of depth
// updates is handed over whole (the forwarder gets an empty batch back, so the firehose's records cost the
// feed's thread no copy and no encoding); any other record is encoded into a reused buffer. A bounded
// queue carries both to one writer thread that encodes, compresses and writes them and gives the batches
// and buffers back (no allocation in the steady state). When
// the queue is full a forwarder's hand-over waits, which pushes back on its channel and so on the feed:
// nothing is dropped. A write error stops the recording (one ERROR log line, the error text in
// error_cell() for the screen) and from then on the records are taken and discarded, so the live view
// goes on.
//
// Thread-safe: taps are used from any worker thread; begin_section and finish from the runner's thread.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/channel.hpp"
#include "core/book.hpp"
#include "core/feed.hpp"
#include "record/file_writer.hpp"
#include "record/format.hpp"

namespace depthwarden::record {

class Recorder;

// Times: an entry is written at its records' own market time (book::DepthUpdate::time_us,
// feed::TradeUpdate::time_us), so a replay gives the records the times the live run gave them; a record
// without one (0, and the other kinds) is written at the time it was handed over (system clock). The
// file's times only go forward: a record handed over after a later one is written at the later time.
//
// The hand-over point of one symbol section. Records handed over after a later section began are
// left out of the file (they belong to a finished run, whose screen is gone).
class Tap {
 public:
  Tap(std::shared_ptr<Recorder> recorder, std::uint32_t section, std::string symbol);

  // Takes the batch's updates for the file and gives the caller an empty batch back (once the recording
  // has stopped, `batch` may be left as it was; either way the caller only clears and refills it).
  boost::asio::awaitable<void> depth(std::vector<book::DepthUpdate>& batch);
  boost::asio::awaitable<void> trade(const feed::TradeUpdate& trade);
  boost::asio::awaitable<void> rt_volume(const feed::RtVolumeUpdate& update);
  boost::asio::awaitable<void> company(const feed::CompanyInfo& info);
  boost::asio::awaitable<void> status(const std::string& text);
  boost::asio::awaitable<void> luld(const feed::LuldUpdate& bands);
  // What the run adds: the feed's connection changes, and the user's marks (written at their own time).
  boost::asio::awaitable<void> connection(const ConnectionChange& change);
  boost::asio::awaitable<void> mark(const Mark& mark);

 private:
  // `own_time_us`: the record's market time, 0 when it has none.
  boost::asio::awaitable<void> hand_over_one(const Record& record, std::int64_t own_time_us = 0);
  std::shared_ptr<Recorder> recorder_;
  std::uint32_t section_;
  std::string symbol_;
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // What travels through the queue: a section start, a batch of depth updates that arrived together, or
  // one other record encoded as FileWriter::append_encoded takes it.
  struct Item {
    std::uint32_t section = 0;
    std::int64_t time_us = 0;  // UTC: the record's own time, else when it was handed over
    std::optional<Section> begin;
    std::vector<book::DepthUpdate> depth;
    Bytes documents;
    bool end = false;
  };
  static constexpr std::size_t k_queue_items = 64;  // a depth item holds up to one channel's worth

  // Creates the file (or goes on with the recording it holds, FileWriter) and starts the writer thread;
  // throws WriteError when the file cannot be created or is there and not a recording.
  static std::shared_ptr<Recorder> open(const std::string& path, int level = FileWriter::k_default_level);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts a new section (waits until it is queued) and returns its tap.
  std::shared_ptr<Tap> begin_section(const std::string& symbol, const std::string& transport);
  // Writes what is queued, ends the last frame and closes the file; later hand-overs are ignored.
  // Idempotent.
  void finish();

  // Empty while recording works; the reason once a write failed.
  const std::shared_ptr<feed::Locked<std::string>>& error_cell() const { return error_; }
  const std::string& path() const { return path_; }
  // What the file held: the log's line when it was a recording (a damaged end says so), else empty.
  const std::string& opening_note() const { return opening_note_; }
  // Whether that recording's end was damaged and cut back.
  bool cut_back() const { return cut_back_; }

 private:
  friend class Tap;
  struct Writer;
  Recorder(std::string path, std::unique_ptr<Writer> writer);
  boost::asio::awaitable<void> push(Item item);
  void send_blocking(Item item);
  // An empty queue item of `section`, stamped with the hand-over time.
  Item new_item(std::uint32_t section);
  bool taking_records() const;

  std::string path_;
  std::string opening_note_;
  bool cut_back_ = false;
  std::unique_ptr<Writer> writer_;
  async::Sender<Item> sender_;
  std::shared_ptr<feed::Locked<std::string>> error_;
  std::atomic<std::uint32_t> section_{0};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace depthwarden::record
