// libFuzzer target: one relay document through the decoder and, when it decodes, the sequence check and
// the dispatch into a set of feed channels (drained after each input).
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target fuzz-l2_decoder
//   build/fuzz/bin/fuzz-l2_decoder -max_total_time=600

#include <spdlog/sinks/null_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/dispatch.hpp"
#include "core/l2_decode.hpp"
#include "core/l2_encode.hpp"
#include "feeds/relay.hpp"

namespace {

using namespace depthwarden;

spdlog::logger& fuzz_logger() {
  static spdlog::logger logger("depthwarden::fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = l2_types::decode(std::span<const std::uint8_t>(data, size));
  if (!result) {
    // The text of every error must render.
    volatile std::size_t length = result.error().text().size();
    (void)length;
    return 0;
  }
  // Whatever decodes must encode and decode to the same envelope.
  auto again = l2_types::decode(l2_types::encode(result.value()));
  if (!again || !(again.value().seq == result.value().seq)) __builtin_trap();

  static std::uint64_t last_seq = 0;
  relay::track_sequence(result.value().seq, last_seq, relay::k_ws_gap_warning, fuzz_logger());

  boost::asio::io_context io;
  auto channels = feed::make_feed_channels();
  auto& senders = channels.first;
  auto& receivers = channels.second;
  auto dispatch = [&]() -> boost::asio::awaitable<void> {
    {
      feed::Dispatcher dispatcher(senders);
      co_await dispatcher.dispatch(result.value().message);
      co_await dispatcher.flush();
    }
    senders.close();
  };
  // A snapshot may hold more entries than the depth channel takes: drain while dispatching.
  auto drain = [&]() -> boost::asio::awaitable<void> {
    std::vector<book::DepthUpdate> batch;
    while (co_await receivers.depth.receive_batch(batch, 256)) batch.clear();
  };
  boost::asio::co_spawn(io, dispatch, boost::asio::detached);
  boost::asio::co_spawn(io, drain, boost::asio::detached);
  io.run();
  return 0;
}
