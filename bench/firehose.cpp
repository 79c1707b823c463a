// End-to-end firehose: depthwarden-sim sends N depth documents over loopback as fast as the socket
// takes them, first to two plain readers that only receive and discard the frames (the transport
// limit: one on Beast's WebSocket stream, one on the bare socket), then to the real depthwarden-tui
// running in a tmux session, until its status line shows "Updates: N + snapshot rows" (nothing
// lost) while it keeps drawing. Prints the rates, the program's CPU, peak RSS and CPU while idle.
// Then the same firehose with --record (the rate against the run without, as the median of three
// back-to-back pairs, and the file's bytes per record), and that recording replayed by the program at
// --speed 0 until the screen shows it all.
//
//   bench-firehose [N] [--bin-dir DIR]      (N defaults to 1000000; DIR to this program's folder)

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "sim_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace bench = depthwarden::bench;
using depthwarden::testing::SimProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t k_snapshot_rows = 40;
constexpr std::uint64_t k_greeting_frames = 4;  // status text, snapshot, company, volume
constexpr const char* k_symbol = "AAPL";
constexpr const char* k_subscribe = R"({"action":"subscribe","symbol":"AAPL"})";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A plain frame reader on Beast's WebSocket stream, doing nothing with what it reads.
double beast_reader(std::uint16_t port, std::uint64_t documents) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", "/api/ws/l2");
  beast::flat_buffer buffer;
  ws.write(asio::buffer(std::string_view(k_subscribe)));
  for (std::uint64_t i = 0; i < k_greeting_frames; ++i) {
    buffer.clear();
    ws.read(buffer);
  }
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < documents; ++i) {
    buffer.clear();
    ws.read(buffer);
  }
  const double elapsed = seconds_since(start);
  ws.close(websocket::close_code::normal);
  return elapsed;
}

// The bare socket: the upgrade by hand, then frame headers skipped without looking at payloads.
double socket_reader(std::uint16_t port, std::uint64_t documents) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(
                          std::string("GET /api/ws/l2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                      "Sec-WebSocket-Version: 13\r\n\r\n")));
  std::string head;
  asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
  std::string pending = head.substr(head.find("\r\n\r\n") + 4);
  const std::string text = k_subscribe;
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};  // mask 0
  asio::write(socket, asio::buffer(frame + text));

  std::vector<char> chunk(1 << 20);
  std::size_t have = pending.size();
  std::copy(pending.begin(), pending.end(), chunk.begin());
  std::uint64_t frames = 0;
  const std::uint64_t total = documents + k_greeting_frames;
  Clock::time_point start{};
  std::size_t at = 0;
  while (frames < total) {
    // Skip every whole frame in the buffer, then read more.
    while (have - at >= 2) {
      const auto length7 = static_cast<unsigned char>(chunk[at + 1]) & 0x7f;
      std::size_t header = 2;
      std::size_t length = length7;
      if (length7 == 126) {
        if (have - at < 4) break;
        header = 4;
        length = (static_cast<unsigned char>(chunk[at + 2]) << 8) | static_cast<unsigned char>(chunk[at + 3]);
      }
      if (have - at < header + length) break;
      at += header + length;
      if (++frames == k_greeting_frames) start = Clock::now();
    }
    std::copy(chunk.begin() + static_cast<long>(at), chunk.begin() + static_cast<long>(have), chunk.begin());
    have -= at;
    at = 0;
    if (frames >= total) break;
    have += socket.read_some(asio::buffer(chunk.data() + have, chunk.size() - have));
  }
  return seconds_since(start);
}

double reported_rate(const std::string& firehose_line) {
  static const std::regex pattern(", ([0-9]+) documents/s");
  std::smatch match;
  return std::regex_search(firehose_line, match, pattern) ? std::stod(match[1]) : 0;
}

// Polls the program's screen until "Updates:" shows `target`; the figure last seen either way.
std::uint64_t wait_for_updates(const bench::TmuxProgram& program, std::uint64_t target,
                               Clock::time_point deadline) {
  std::uint64_t shown = 0;
  while (shown < target && Clock::now() < deadline) {
    shown = bench::updates_on_screen(program.screen()).value_or(shown);
    if (shown < target) std::this_thread::sleep_for(10ms);
  }
  return shown;
}

constexpr int k_record_pairs = 3;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct ProgramRun {
  bool reached = false;
  double rate = 0;       // documents/s until the screen showed them all
  double send_rate = 0;  // documents/s as the simulator sent them to the program
};

// One firehose to the program: the simulator serves it to the `connection`-th subscriber.
ProgramRun firehose_to_program(SimProcess& sim, const std::string& command, std::uint64_t documents,
                               int connection, const std::string& label, bool idle_figures) {
  ProgramRun run;
  bench::TmuxProgram program("depthwarden-firehose", command);
  if (!program.started()) {
    std::cerr << "cannot start tmux\n";
    return run;
  }
  const auto subscribed = sim.wait_for_timed_line(R"(\"symbol\":\"AAPL\")", connection, 10s);
  if (!subscribed) {
    std::cerr << "the program never subscribed\n" << sim.joined_output();
    return run;
  }
  const std::string proc = bench::process_path(program.pid());
  const double cpu_at_start = bench::cpu_seconds(proc);
  const std::uint64_t target = documents + k_snapshot_rows;
  const std::uint64_t shown = wait_for_updates(program, target, subscribed->first + 120s);
  const double seconds = std::chrono::duration<double>(Clock::now() - subscribed->first).count();
  const double cpu = bench::cpu_seconds(proc) - cpu_at_start;
  const auto sent = sim.wait_for_lines("firehose: sent", connection, 5s);
  run.send_rate = sent ? reported_rate(*sent) : 0;
  if (shown < target) {
    std::cout << fmt::format("{:<24}NOT REACHED: Updates: {} of {} after {:.1f} s\n", label, shown, target,
                             seconds);
    return run;
  }
  run.reached = true;
  run.rate = static_cast<double>(documents) / seconds;
  std::cout << fmt::format(
      "{:<24}{:>9.0f} documents/s (Updates: {} on screen {:.3f} s after subscribing; includes up to one "
      "100 ms frame)\n",
      label, run.rate, shown, seconds);
  std::cout << fmt::format("{:<24}{:>9.0f} documents/s as the simulator sent them to it (its reads pace the sender)\n",
                           "", run.send_rate);
  std::cout << fmt::format("{:<24}CPU {:.2f} s ({:.0f} ns per document), load average {}\n", "", cpu,
                           cpu * 1e9 / static_cast<double>(documents), bench::load_average());
  if (idle_figures) {
    std::this_thread::sleep_for(1s);
    const double idle_start = bench::cpu_seconds(proc);
    std::this_thread::sleep_for(5s);
    const double idle_end = bench::cpu_seconds(proc);
    std::cout << fmt::format("{:<24}peak RSS {:.1f} MB; idle CPU {:.1f} % of one core (5 s, connected, redrawing)\n",
                             "", bench::peak_rss_mb(program.pid()), (idle_end - idle_start) / 5 * 100);
  }
  if (!program.quit()) std::cerr << "the program did not exit after q\n";
  return run;
}

// The recording replayed through the program at --speed 0: records/s from the start of the program
// (which opens and measures the file first) until the screen shows every update.
bool replay_through_program(const std::string& bin_dir, const std::string& home, const std::string& recording,
                            std::uint64_t documents) {
  const std::string command = "exec env HOME=" + home + " TERM=tmux-256color " + bin_dir + "/depthwarden-tui " +
                              k_symbol + " --replay " + recording + " --speed 0 --log-file " + home +
                              "/replay.log";
  const auto start = Clock::now();
  bench::TmuxProgram program("depthwarden-replay", command);
  const std::uint64_t target = documents + k_snapshot_rows;
  const std::uint64_t shown = wait_for_updates(program, target, start + 120s);
  const double seconds = seconds_since(start);
  if (shown < target) {
    std::cout << fmt::format("replay (--speed 0):     NOT REACHED: Updates: {} of {} after {:.1f} s\n", shown,
                             target, seconds);
    return false;
  }
  std::cout << fmt::format(
      "replay (--speed 0):     {:>9.0f} records/s ({} updates on screen {:.3f} s after the program started; "
      "goal >= 2000000)\n",
      static_cast<double>(documents) / seconds, shown, seconds);
  program.quit();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t documents = 1'000'000;
  std::string bin_dir = bench::program_dir();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bin-dir" && i + 1 < argc) {
      bin_dir = argv[++i];
    } else {
      documents = std::stoull(arg);
    }
  }

  SimProcess sim(bin_dir + "/depthwarden-sim",
                 {"--firehose", std::to_string(documents), "--ping-interval", "0", "--events"}, true);
  std::cout << fmt::format(
      "firehose: {} depth documents after a {}-row snapshot, ws://127.0.0.1:{}/api/ws/l2 (load average {})\n",
      documents, k_snapshot_rows, sim.port(), bench::load_average());

  const double beast_seconds = beast_reader(sim.port(), documents);
  const double beast_rate = static_cast<double>(documents) / beast_seconds;
  std::cout << fmt::format("plain reader (Beast):   {:>9.0f} documents/s ({:.3f} s)\n", beast_rate,
                           beast_seconds);
  const double socket_seconds = socket_reader(sim.port(), documents);
  const double socket_rate = static_cast<double>(documents) / socket_seconds;
  std::cout << fmt::format("plain reader (socket):  {:>9.0f} documents/s ({:.3f} s)\n", socket_rate,
                           socket_seconds);

  const std::string home =
      std::filesystem::temp_directory_path() / ("depthwarden-firehose-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  const std::string viewer = bench::viewer_command(bin_dir, home, k_symbol, sim.port());
  int status = 0;

  // The program as it is, then the same firehose with recording on, then that recording replayed.
  const ProgramRun plain = firehose_to_program(sim, viewer, documents, 3, "depthwarden-tui:", true);
  if (plain.reached) {
    std::cout << fmt::format(
        "ratio to plain reader:  {:.2f} (Beast), {:.2f} (socket); by send rate {:.2f} / {:.2f}\n",
        plain.rate / beast_rate, plain.rate / socket_rate, plain.send_rate / beast_rate,
        plain.send_rate / socket_rate);
  }
  // The host's speed drifts from one run to the next, so recording on / off is measured as
  // k_record_pairs back-to-back pairs (the first pair's "off" is the run above) and the median pair's
  // ratio is the figure.
  const std::string recording = home + "/firehose.dwr";
  const ProgramRun recorded =
      firehose_to_program(sim, viewer + " --record " + recording, documents, 4, "recording on:", false);
  if (plain.reached && recorded.reached) {
    const auto bytes = std::filesystem::file_size(recording);
    std::vector<double> by_rate{recorded.rate / plain.rate};
    std::vector<double> by_send_rate{recorded.send_rate / plain.send_rate};
    int connection = 5;
    for (int pair = 2; pair <= k_record_pairs; ++pair) {
      const ProgramRun off =
          firehose_to_program(sim, viewer, documents, connection++, fmt::format("pair {}, off:", pair), false);
      std::filesystem::remove(home + "/pair.dwr");  // --record adds to a recording: each pair starts anew
      const ProgramRun on = firehose_to_program(sim, viewer + " --record " + home + "/pair.dwr", documents,
                                                connection++, fmt::format("pair {}, on:", pair), false);
      if (!off.reached || !on.reached) {
        status = 1;
        break;
      }
      by_rate.push_back(on.rate / off.rate);
      by_send_rate.push_back(on.send_rate / off.send_rate);
    }
    std::cout << fmt::format(
        "recording on / off:     {:.2f} by rate, {:.2f} by send rate (median of {} pairs; goal >= 0.8); each "
        "pair by rate: {:.2f}\n",
        median(by_rate), median(by_send_rate), by_rate.size(), fmt::join(by_rate, ", "));
    std::cout << fmt::format("recording size:         {} bytes, {:.2f} bytes per record (goal <= 12)\n", bytes,
                             static_cast<double>(bytes) / static_cast<double>(documents + k_snapshot_rows));
    if (!replay_through_program(bin_dir, home, recording, documents)) status = 1;
  }
  if (!plain.reached || !recorded.reached) status = 1;
  std::filesystem::remove_all(home);
  sim.stop();
  return status;
}
