#pragma once
// What a recorded live run writes into its section besides the feed's records: the feed's connection
// changes (so that a replay shows an outage as the live screen did) and the user's marks.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "async/watch.hpp"
#include "core/run_state.hpp"
#include "record/recorder.hpp"

namespace depthwarden::run_notes {

// Watches the run's `connected` flag and feed-line reason (every 20 ms) and hands each change to the
// tap, until the run is told to stop. The wait for the first connection is not written (a replay shows
// a section as connected until an entry says otherwise), nor the changes a run's own end makes.
void start_connection_notes(boost::asio::any_io_executor executor, const feed::SymbolRunState& cells,
                            std::shared_ptr<record::Tap> tap, async::WatchReceiver<bool> shutdown);

// The run's mark cell: hands a mark to the tap from the UI's thread without waiting for the file.
feed::MarkWriter mark_writer(boost::asio::any_io_executor executor, std::shared_ptr<record::Tap> tap);

}  // namespace depthwarden::run_notes
