/*
 * Plays one connection's script against a Session: the steps run in order in one coroutine, each
 * using the session's calls to wait for the client, send bytes or end the connection. Chunked
 * streams are fed by a second coroutine, which the script either awaits or lets run beside the
 * following steps. A session that has ended stops the script at the next step.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quic/session.hpp"

namespace depthwarden::sim::quic {

namespace {

constexpr auto k_forever = asio::steady_timer::time_point::max();

// A stream sent in chunks with pauses between them.
asio::awaitable<void> trickle(std::shared_ptr<Session> session, std::string bytes, QuicStep step) {
  // Needs 0 < chunk < bytes.size(), which the caller ensures; a chunk of 0 would never advance.
  // Ten bytes in chunks of 4 go out as 4, 4 and 2, with the FIN on the last.
  auto stream = session->send_stream(bytes.substr(0, step.chunk), false);
  session->write_all();
  for (std::size_t at = step.chunk; at < bytes.size() && !session->ended(); at += step.chunk) {
    co_await session->pause(step.chunk_pause);
    const bool last = at + step.chunk >= bytes.size();
    session->grow_stream(stream, std::string_view(bytes).substr(at, step.chunk), last && step.fin);
  }
}

}  // namespace

asio::awaitable<void> play_quic_script(std::shared_ptr<Session> session, QuicConnectionScript steps) {
  Session& s = *session;
  for (const auto& step : steps) {
    if (s.ended()) co_return;
    switch (step.kind) {
      case QuicStep::Kind::Auth: {
        auto auth = co_await s.line(1, k_forever);
        if (!auth) co_return;
        s.hub().event({{"event", "quic_auth"}, {"conn", s.id()}, {"line", *auth}});
        if (step.reply) s.send_control(step.data);
        break;
      }
      case QuicStep::Kind::AuthFin:
        s.end_control();
        break;
      case QuicStep::Kind::WaitSubscribe:
        // An empty symbol still counts as a subscription; only the time-out or the end of the
        // session gives nothing.
        if (!co_await s.subscription(std::chrono::steady_clock::now() + step.duration)) co_return;
        break;
      case QuicStep::Kind::Datagram:
        s.send_datagram(s.numbered(step.data, step.seq_slot, step.sets_seq));
        s.write_all();
        break;
      case QuicStep::Kind::Stream: {
        // The number is taken here, before sending starts, so steps that run beside a chunked
        // stream get later ones.
        std::string bytes =
            step.framed ? s.framed_document(step.data, step.seq_slot, step.sets_seq, step.length) : step.data;
        if (step.chunk == 0 || step.chunk >= bytes.size()) {
          s.send_stream(std::move(bytes), step.fin);
          s.write_all();
        } else if (step.async) {
          // The coroutine gets its own session pointer, bytes and step, since this script may
          // finish first.
          asio::co_spawn(s.executor(), trickle(session, std::move(bytes), step), asio::detached);
        } else {
          co_await trickle(session, std::move(bytes), step);
        }
        break;
      }
      case QuicStep::Kind::Wait:
        co_await s.pause(step.duration);
        break;
      case QuicStep::Kind::Close:
        s.close_application(step.code, step.data);
        co_return;
      case QuicStep::Kind::Silent:
        s.go_silent();
        co_return;
    }
  }
}

}  // namespace depthwarden::sim::quic
