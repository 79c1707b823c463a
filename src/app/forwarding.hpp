#pragma once
// The forwarding tasks of a symbol run: one per feed channel, each moving records into the cells of its
// kind (the depth forwarder writes the book and the heatmap's history, the trade forwarder the heatmap's
// history and the volume by price (each trade classed as bought or sold against the book), the chart's
// prices and the tape, the RT Volume forwarder the volume and the VWAP). A task
// ends when its channel is closed and drained, without touching the cells again.

#include <boost/asio/any_io_executor.hpp>

#include "async/channel.hpp"
#include "core/feed.hpp"
#include "core/run_state.hpp"
#include "feeds/luld/luld.hpp"
#include "record/recorder.hpp"

namespace depthwarden::forwarding {

// Starts the depth, trade, RT Volume, company and status forwarders, in that order. With a recording
// tap, every record also goes to the tap, which queues it for the recorder's writer thread (that thread
// encodes it): the depth forwarder applies a batch first and then hands it over whole; the others hand
// a record over, then apply it.
void start_feed_forwarders(boost::asio::any_io_executor executor, feed::FeedReceivers receivers,
                           const feed::SymbolRunState& cells, std::shared_ptr<record::Tap> tap = nullptr);

// Starts the LULD band forwarder.
void start_luld_forwarder(boost::asio::any_io_executor executor, async::Receiver<feed::LuldUpdate> receiver,
                          const feed::SymbolRunState& cells, std::shared_ptr<record::Tap> tap = nullptr);

}  // namespace depthwarden::forwarding
