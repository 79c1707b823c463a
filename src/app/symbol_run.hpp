#pragma once
// One symbol run: fresh shared cells, the feeds and forwarding tasks, and the UI loop on the calling
// thread. Returns the UI's outcome; the feeds are told to stop before it returns.

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "app/config.hpp"
#include "tui/tui.hpp"

namespace depthwarden::symbol_run {

// The WebSocket relay. Blocks in the UI loop until the user quits, switches symbol or saves settings.
tui::TuiAction run_symbol_remote(boost::asio::any_io_executor executor, const std::string& url,
                                 const std::string& symbol, const config::Args& args);

// The QUIC relay and the direct broker transport are not part of this build: both throw an error
// naming the transport.
tui::TuiAction run_symbol_quic(boost::asio::any_io_executor executor, const std::string& url,
                               const std::string& symbol, const config::Args& args);
tui::TuiAction run_symbol_direct(boost::asio::any_io_executor executor, const std::string& symbol,
                                 const config::Args& args);

}  // namespace depthwarden::symbol_run
