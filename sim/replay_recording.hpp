#pragma once
// Serving a recording: every client that subscribes to a symbol of the recording gets that symbol's
// first section, paced by the recorded times (divided by the speed), renumbered by the connection like
// any other document; a LULD client gets the section's bands. The file is read here with the
// simulator's own reader (zstd stream of entries: varint time delta, MessagePack document).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection.hpp"

namespace depthwarden::sim {

struct RecordedDocument {
  std::uint64_t delta_us = 0;  // since the previous document of the section
  bool bands = false;          // a LULD document (limit_up, limit_down), else a relay document
  double limit_up = 0;
  double limit_down = 0;
  std::string bytes;  // relay documents: ready for the connection's numbering
};

struct Recording {
  std::map<std::string, std::vector<RecordedDocument>> sections;  // first section of each symbol
  double speed = 1;                                               // 0: as fast as the socket takes them
  std::string stop;  // why reading stopped before the end of the file; empty when it did not
};

// Reads the whole file. Throws std::runtime_error naming the file when it is not a recording (or of a
// newer version) or holds no whole section; a damaged tail only ends the sections early (see `stop`).
std::shared_ptr<const Recording> load_recording(const std::string& path, double speed);

// Plays the connection's symbol's section: relay documents on the depth endpoint, bands on the LULD one.
asio::awaitable<void> play_recording(std::shared_ptr<Connection> connection,
                                     std::shared_ptr<const Recording> recording, std::string symbol,
                                     bool luld);

}  // namespace depthwarden::sim
