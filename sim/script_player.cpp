/*
 * Runs one connection's script as a coroutine, in step order. Frames, closes and drops are handed
 * to the connection and the script moves on, while pauses, awaited texts and the silent step
 * suspend it. The hub gets an event when the steps run out or an awaited text times out.
 */
#include <spdlog/spdlog.h>

#include "parts.hpp"

namespace depthwarden::sim {

// The steps are held by reference across suspensions, so the caller must keep the vector alive
// until the coroutine ends.
asio::awaitable<void> play_script(std::shared_ptr<Connection> connection, const std::vector<Step>& steps) {
  Connection& c = *connection;
  for (const Step& step : steps) {
    if (c.closed() || c.closing()) co_return;
    switch (step.kind) {
      case Step::Kind::SendBinary:
        c.enqueue({OutFrame::Kind::Document, shared_text(step.data), step.seq_slot, step.sets_seq});
        break;
      case Step::Kind::SendText:
        c.send_text(step.data);
        break;
      case Step::Kind::Ping:
        c.enqueue({OutFrame::Kind::Ping, shared_text(step.data)});
        break;
      case Step::Kind::Close:
        c.enqueue({OutFrame::Kind::Close});
        break;
      case Step::Kind::Drop:
        c.enqueue({OutFrame::Kind::Drop});
        break;
      case Step::Kind::Silent:
        // What the steps before queued goes out first; the silence starts after it.
        co_await c.wait_queue_below(1);
        c.stop_answering();
        co_return;
      case Step::Kind::Wait:
        co_await c.sleep(step.duration);
        break;
      case Step::Kind::WaitText:
        if (!co_await c.wait_for_text(step.data, step.duration)) {
          spdlog::warn("{} #{}: no text containing \"{}\" within {} ms, script stopped", c.endpoint(), c.id(),
                       step.data, step.duration.count());
          c.hub().event({{"event", "script_timeout"}, {"conn", c.id()}, {"waiting_for", step.data}});
          co_return;
        }
        break;
    }
  }
  // A script whose last step is a close or drop gets here too.
  c.hub().event({{"event", "script_done"}, {"endpoint", c.endpoint()}, {"conn", c.id()}});
}

}  // namespace depthwarden::sim
