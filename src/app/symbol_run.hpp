#pragma once
// One symbol run: fresh shared cells, the transport's feed and the LULD feed, the forwarding tasks,
// and the UI loop on the calling thread. Every transport goes through run_symbol(); a transport
// only supplies how its feed starts.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/watch.hpp"
#include "config/args.hpp"
#include "core/feed.hpp"
#include "core/run_state.hpp"
#include "feeds/luld.hpp"
#include "record/recorder.hpp"
#include "record/replay.hpp"
#include "tui/tui.hpp"

namespace depthwarden::symbol_run {

// What a started feed hands the run: the receiving ends of its records and its `connected` flag.
struct FeedStart {
  feed::FeedReceivers receivers;
  std::shared_ptr<std::atomic<bool>> connected;
  // A feed that carries the LULD bands itself (a replay) hands them here; the run then starts no LULD
  // feed of its own.
  std::optional<async::Receiver<feed::LuldUpdate>> bands;
  // Set by a replay: the control the UI shows and steers.
  std::shared_ptr<feed::ReplayControl> replay;
  // Why the feed is not connected, for the screen; null when the transport does not say.
  std::shared_ptr<feed::Locked<std::string>> failure;
  // Whether the feed connects again by itself (the relays do; the direct feed does not).
  bool retries = true;
};

// Starts a transport's feed for the symbol. The feed stops when `shutdown` turns true (or its sender
// goes away) and closes its channels when it ends. Throwing ends the run before the UI starts.
using StartFeed = std::function<FeedStart(boost::asio::any_io_executor executor, const std::string& symbol,
                                          async::WatchReceiver<bool> shutdown)>;

// Builds the cells, starts the feed, its forwarders and the LULD feed, runs the UI on the calling thread
// until the user quits, switches symbol or saves settings, then tells the feeds to stop and returns
// the UI's outcome. With a recorder, the run is recorded as one section of its file. A settings warning
// (why the settings file was skipped) is shown under the status line for the whole run.
tui::TuiAction run_symbol(boost::asio::any_io_executor executor, const std::string& symbol,
                          const config::Args& args, const StartFeed& start_feed,
                          record::Recorder* recorder = nullptr, const std::string& settings_warning = {});

// The transport of the options, with the URL that transport uses.
tui::TuiAction run_symbol_for(config::Transport transport, boost::asio::any_io_executor executor,
                              const std::string& symbol, const config::Args& args,
                              record::Recorder* recorder = nullptr, const std::string& settings_warning = {});

// The WebSocket relay at `url`.
tui::TuiAction run_symbol_remote(boost::asio::any_io_executor executor, const std::string& url,
                                 const std::string& symbol, const config::Args& args,
                                 record::Recorder* recorder = nullptr,
                                 const std::string& settings_warning = {});

// The QUIC relay at `url`.
tui::TuiAction run_symbol_quic(boost::asio::any_io_executor executor, const std::string& url,
                               const std::string& symbol, const config::Args& args,
                               record::Recorder* recorder = nullptr,
                               const std::string& settings_warning = {});

// TWS / IB Gateway at the options' host and port: a connection error ends the run before the UI.
tui::TuiAction run_symbol_direct(boost::asio::any_io_executor executor, const std::string& symbol,
                                 const config::Args& args, record::Recorder* recorder = nullptr,
                                 const std::string& settings_warning = {});

// A recording played back: no network; the run ends when the user quits.
tui::TuiAction run_symbol_replay(boost::asio::any_io_executor executor, record::ReplaySource source,
                                 const config::Args& args);

}  // namespace depthwarden::symbol_run
