#pragma once
// Replay of a recording as a feed of its own: one task reads the file and sends its records, paced by
// their recorded times, into a fresh feed channel set and a LULD channel, exactly as a live feed does;
// the run's forwarders, cells and UI are the live ones. The task follows the run's ReplayControl
// (speed, pause, seeks, steps) and reports position, progress and the end there. A seek goes through
// record/seek.hpp and sets the run's cells (handed over in the control) itself. No network is used.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "async/channel.hpp"
#include "async/watch.hpp"
#include "core/feed.hpp"
#include "core/run_state.hpp"
#include "record/file_reader.hpp"
#include "record/sections.hpp"
#include "record/seek_index.hpp"

namespace depthwarden::record {

// A recording opened for replay, positioned just after the section it plays.
struct ReplaySource {
  std::unique_ptr<FileReader> reader;
  Section section;
  std::uint32_t number = 0;  // the section's number in the file, from 1
  // Where the section starts: the frame holding its start, the entries before that frame's start and
  // between it and the section start.
  struct Place {
    std::uint64_t offset = 0;
    std::uint64_t skip = 0;
    std::uint64_t entries_before = 0;
  } place;
  // The section's seek points, marks and span: from the file's index, or by `counter`, a scan beside
  // the replay (a file without a whole index), so playing never waits for a pass over the file.
  std::shared_ptr<SectionIndex> index = std::make_shared<SectionIndex>();
  // The whole entries of the section (after the section start), for the progress figure; 0 until known.
  // The scan stops early when the source goes.
  std::shared_ptr<std::atomic<std::uint64_t>> entries = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::jthread counter;
};

// Starts the scan for the section's seek points (the index was missing or refused: `refusal` says why).
void start_scan(ReplaySource& source, std::string refusal);

// Opens the file and finds the section to play (find_section: the numbered one, else the first one of
// the symbol, else the file's first). Throws ReadError when the file cannot be read at all, holds no
// whole section, or has none that was asked for.
ReplaySource open_replay(const std::string& path, const SectionChoice& choice);
inline ReplaySource open_replay(const std::string& path, const std::optional<std::string>& symbol) {
  return open_replay(path, SectionChoice{symbol, std::nullopt});
}

// Starts the replay task on a strand of `executor`. The task ends at the end of the section (or where a
// damaged file stops), or when `shutdown` turns true or its sender goes away; it then closes its channels.
// With the run's cells in `control`, it waits at the end for a seek back instead (until `shutdown`).
// `control` carries the starting speed (0: as fast as possible). The feed carries the recorded LULD bands
// and hands `control` back as its replay control; it is connected unless the recording says otherwise.
feed::FeedStart start_replay(boost::asio::any_io_executor executor, ReplaySource source,
                             std::shared_ptr<feed::ReplayControl> control,
                             async::WatchReceiver<bool> shutdown);

}  // namespace depthwarden::record
