#pragma once
// What the streams of one TWS connection share with the task that reads TWS's notices about the
// connection itself: the feed's `connected` flag and why it is not connected, its health cell, and the
// signals that ask the streams for new requests.
//
// `connected` is true while TWS has its link to IB's servers (1100 clears it, 1101 and 1102 set it) and
// the depth request is live. While it is false the screen says why: TWS's text while the link is down,
// else why depth ended. A resync (the user's, by the health cell's flag) asks for depth again; a link
// restored with its data lost (1101) asks for all three streams again.
//
// Thread-safe: the streams and the notice task may run on different threads.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "async/watch.hpp"
#include "broker/tws/connection.hpp"
#include "core/feed.hpp"
#include "core/feed_health.hpp"

namespace depthwarden::ibkr {

class Link {
 public:
  // Publishes at once: connected, nothing to say.
  Link(std::shared_ptr<std::atomic<bool>> connected, std::shared_ptr<feed::Locked<std::string>> failure,
       std::shared_ptr<feed::FeedHealth> health);
  // A link with cells of its own, for a stream started on its own.
  static std::shared_ptr<Link> standalone();

  feed::FeedHealth& health() { return *health_; }
  const std::shared_ptr<std::atomic<bool>>& connected() const { return connected_; }
  const std::shared_ptr<feed::Locked<std::string>>& failure() const { return failure_; }

  // The depth request: rows flow (live again; a refusal's notice goes), or it ended (why; none when the
  // run's stop ended it, which leaves the failure text as it is).
  void depth_flowing();
  void depth_ended(std::optional<std::string> reason);
  // A depth error or notice code: the health line's notice, when the code means something to the user.
  void depth_code(std::int32_t code, std::string_view text);

  // One ERR_MSG with id -1: TWS's link to IB, its data farms; anything else is only logged.
  void connection_notice(std::int32_t code, std::string_view text);
  // The connection is over: what its TWS said about its link and farms no longer holds.
  void connection_over();

  enum class Ask { Resync, Resubscribe };
  void ask(Ask what);
  // Each changes when its kind of request is asked for.
  async::WatchReceiver<std::uint64_t> resyncs() const { return resync_.subscribe(); }
  async::WatchReceiver<std::uint64_t> resubscribes() const { return resubscribe_.subscribe(); }

 private:
  void publish_locked();

  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<feed::Locked<std::string>> failure_;
  std::shared_ptr<feed::FeedHealth> health_;
  std::mutex mutex_;
  bool link_up_ = true;
  bool depth_live_ = true;
  bool refused_ = false;  // the notice is a refusal of depth
  std::string link_text_;
  std::string depth_failure_;
  std::set<std::string> broken_farms_;
  std::uint64_t asked_ = 0;
  async::WatchSender<std::uint64_t> resync_;
  async::WatchSender<std::uint64_t> resubscribe_;
};

// Reads the connection's notices into the link, and looks at the health cell's resync flag five times a
// second, until the connection ends or the run stops; then the link's connection is over.
boost::asio::awaitable<void> watch_link(std::shared_ptr<tws::Connection> handle, std::shared_ptr<Link> link,
                                        async::WatchReceiver<bool> shutdown);

// The endpoint the health line names: "direct 127.0.0.1:7497 #1101".
std::string endpoint_text(const std::string& host, std::uint16_t port, std::int32_t client_id);

}  // namespace depthwarden::ibkr
