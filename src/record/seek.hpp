#pragma once
// A seek in a replay: the state a replay of the section shows at a recorded time, built from the seek
// point before it and the entries after that point (never the whole file), and that state set into the
// run's cells at once.

#include <cstdint>
#include <string>

#include "core/run_state.hpp"
#include "record/checkpoint.hpp"
#include "record/file_reader.hpp"
#include "record/seek_index.hpp"

namespace depthwarden::record {

struct SeekResult {
  bool done = false;     // false: a seek point could not be read (`refusal` says why)
  bool holding = false;  // `entry` holds the first entry after the target, read and not applied
  std::string refusal;
};

// Puts into `state` what playing the section shows once every entry at or before `target_us` has been
// applied: the checkpoint before the target (with the heatmap's seconds of the checkpoints of the half
// hour before it), then the entries up to the target. The reader goes on after them.
SeekResult load_state(FileReader& reader, const SectionIndex& index, std::string_view symbol,
                      std::int64_t target_us, MarketState& state, Entry& entry);

// Sets the run's cells to `state`: book, heatmap, tape and chart prices, volume and VWAP, company, LULD
// bands, status and the feed's connection; the order-flow figures start again.
void show_state(const MarketState& state, feed::SymbolRunState& cells);

}  // namespace depthwarden::record
