#pragma once
// One symbol run: fresh shared cells, the transport's feed and the LULD feed, the forwarding tasks,
// and the UI loop on the calling thread. Every feed (each transport's, a replay) goes through
// run_symbol(); a feed only supplies how it starts.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "async/watch.hpp"
#include "config/args.hpp"
#include "core/feed.hpp"
#include "core/run_state.hpp"
#include "record/recorder.hpp"
#include "record/replay.hpp"
#include "tui/tui.hpp"

namespace depthwarden::symbol_run {

// Starts a transport's feed for the symbol. The feed stops when `shutdown` turns true (or its sender
// goes away) and closes its channels when it ends. Throwing ends the run before the UI starts.
using StartFeed = std::function<feed::FeedStart(
    boost::asio::any_io_executor executor, const std::string& symbol, async::WatchReceiver<bool> shutdown)>;

// Builds the cells, starts the feed, its forwarders and the LULD feed, runs the UI on the calling thread
// until the user quits, switches symbol or saves settings, then tells the feeds to stop and returns
// the UI's outcome. With a recorder, the run is recorded as one section of its file, under the
// transport's protocol text. A settings warning (why the settings file was skipped, or which options it
// overrides) is shown under the status line for the whole run. A feed that cannot start ends the run with
// its error, unless `keep_screen`: then the screen comes up without a feed (DISCONNECTED, the reason on
// the feed line, logged at ERROR) and with the settings form open on the error.
tui::TuiAction run_symbol(boost::asio::any_io_executor executor, const std::string& symbol,
                          const config::Args& args, const StartFeed& start_feed,
                          record::Recorder* recorder = nullptr, std::string_view transport = {},
                          const std::string& settings_warning = {}, bool keep_screen = false);

// The transport's feed (its row of the transport table), connecting where the options say. A non-empty
// `start_problem` (a settings URL that can never work) is the feed's start error.
tui::TuiAction run_symbol_for(config::Transport transport, boost::asio::any_io_executor executor,
                              const std::string& symbol, const config::Args& args,
                              record::Recorder* recorder = nullptr, const std::string& settings_warning = {},
                              const std::string& start_problem = {}, bool keep_screen = false);

// A recording played back: no network; the run ends when the user quits or picks another of the file's
// `sections` (null: `/` offers none).
tui::TuiAction run_symbol_replay(boost::asio::any_io_executor executor, record::ReplaySource source,
                                 const config::Args& args,
                                 std::shared_ptr<feed::Locked<feed::RecordingSections>> sections = nullptr);

}  // namespace depthwarden::symbol_run
