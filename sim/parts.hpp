#pragma once
// The parts that feed a connection, whatever its transport: the script player, the firehose and
// the LULD band watcher. Each holds its connection alive until it returns.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "connection.hpp"
#include "script.hpp"

namespace depthwarden::sim {

// Plays a scripted connection's steps in order, then prints "script_done".
asio::awaitable<void> play_script(std::shared_ptr<Connection> connection, const std::vector<Step>& steps);

// `total` depth documents of the connection's market, queued as fast as the writer takes them;
// then prints the count and the rate.
asio::awaitable<void> run_firehose(std::shared_ptr<Connection> connection, std::uint64_t total);

// Sends the bands of the connection's market on subscribing and again whenever they move.
asio::awaitable<void> watch_bands(std::shared_ptr<Connection> connection);

}  // namespace depthwarden::sim
