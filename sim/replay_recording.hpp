#pragma once
// Serving a recording: every client (WebSocket, QUIC or TWS) that subscribes to a symbol of the
// recording gets that symbol's first section, paced by the recorded times (divided by the speed),
// renumbered by the connection like any other document; a LULD client gets the section's bands. The file is
// read here with the simulator's own reader (zstd stream of entries: varint time delta, MessagePack
// document), within the limits the program's reader sets: an 8 MiB compression window, 1 MiB documents.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection.hpp"
#include "documents.hpp"

namespace depthwarden::sim {

struct RecordedDocument {
  std::uint64_t delta_us = 0;  // since the previous document of the section
  std::int64_t time_us = 0;    // when it was recorded: the section's start plus the deltas (UTC)
  bool bands = false;          // a LULD document (limit_up, limit_down), else a relay document
  double limit_up = 0;
  double limit_down = 0;
  std::string bytes;    // relay documents: ready for the connection's numbering
  DocumentFacts facts;  // relay documents: what they say, for the TWS endpoint
};

struct Recording {
  std::map<std::string, std::vector<RecordedDocument>> sections;  // first section of each symbol
  double speed = 1;                                               // 0: as fast as the socket takes them
  std::string stop;  // why reading stopped before the end of the file; empty when it did not
};

// Reads the whole file. Throws std::runtime_error naming the file when it is not a recording (or of a
// newer version) or holds no whole section (a frame asking for a larger window holds none); a damaged
// tail, a document over the limit included, only ends the sections early (see `stop`).
std::shared_ptr<const Recording> load_recording(const std::string& path, double speed);

// The Unix time a recorded trade happened, in seconds, for a transport that sends trade times as
// numbers (TWS): the clock of its "HH:MM:SS..." time text on the day it was recorded, or the time it was
// recorded when the text is no such clock.
std::int64_t recorded_trade_seconds(std::string_view time_text, std::int64_t recorded_us);

// The pauses of a section at the recording's speed; gaps too short for a timer are added up.
class RecordingPace {
 public:
  explicit RecordingPace(double speed) : speed_(speed) {}
  // How long to wait before the entry, if long enough to wait.
  std::optional<std::chrono::steady_clock::duration> pause_before(const RecordedDocument& entry);

 private:
  double speed_;
  std::chrono::duration<double, std::micro> owed_{0};
};

// Plays the connection's symbol's section: relay documents on the depth endpoint, bands on the LULD one.
asio::awaitable<void> play_recording(std::shared_ptr<Connection> connection,
                                     std::shared_ptr<const Recording> recording, std::string symbol,
                                     bool luld);

}  // namespace depthwarden::sim
