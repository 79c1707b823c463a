// End-to-end firehose: depthwarden-sim sends N depth documents over loopback as fast as the socket
// takes them, first to two plain readers that only receive and discard the frames (the transport
// limit: one on Beast's WebSocket stream, one on the bare socket), then to the real depthwarden-tui
// running in a tmux session, until its status line shows "Updates: N + snapshot rows" (nothing
// lost) while it keeps drawing. Prints the rates, the program's peak RSS and its CPU while idle.
//
//   bench-firehose [N] [--bin-dir DIR]      (N defaults to 1000000; DIR to this program's folder)

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "sim_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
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

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (const std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
  }
  return out;
}

struct ProcessFigures {
  double cpu_seconds = 0;  // user + system
  double peak_rss_mb = 0;
};

ProcessFigures process_figures(int pid) {
  ProcessFigures figures;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  figures.cpu_seconds = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) figures.peak_rss_mb = std::stod(line.substr(6)) / 1024.0;
  }
  return figures;
}

std::optional<std::uint64_t> updates_on_screen(const std::string& screen) {
  static const std::regex pattern("Updates: ([0-9]+)");
  std::smatch match;
  if (!std::regex_search(screen, match, pattern)) return std::nullopt;
  return std::stoull(match[1]);
}

double reported_rate(const std::string& firehose_line) {
  static const std::regex pattern(", ([0-9]+) documents/s");
  std::smatch match;
  return std::regex_search(firehose_line, match, pattern) ? std::stod(match[1]) : 0;
}

std::string program_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t documents = 1'000'000;
  std::string bin_dir = program_dir();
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
      "firehose: {} depth documents after a {}-row snapshot, ws://127.0.0.1:{}/api/ws/l2\n", documents,
      k_snapshot_rows, sim.port());

  const double beast_seconds = beast_reader(sim.port(), documents);
  const double beast_rate = static_cast<double>(documents) / beast_seconds;
  std::cout << fmt::format("plain reader (Beast):   {:>9.0f} documents/s ({:.3f} s)\n", beast_rate,
                           beast_seconds);
  const double socket_seconds = socket_reader(sim.port(), documents);
  const double socket_rate = static_cast<double>(documents) / socket_seconds;
  std::cout << fmt::format("plain reader (socket):  {:>9.0f} documents/s ({:.3f} s)\n", socket_rate,
                           socket_seconds);

  // The program, in a tmux session of its own; `exec` makes the pane's process the program itself.
  const std::string home =
      std::filesystem::temp_directory_path() / ("depthwarden-firehose-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  const std::string tmux = "tmux -L depthwarden-firehose-" + std::to_string(getpid());
  const std::string port = std::to_string(sim.port());
  const std::string command = "exec env HOME=" + home + " TERM=tmux-256color " + bin_dir +
                              "/depthwarden-tui " + k_symbol + " --remote ws://127.0.0.1:" + port +
                              "/api/ws/l2 --luld-ws-url ws://127.0.0.1:" + port + "/api/ws/luld --log-file " +
                              home + "/depthwarden-tui.log";
  if (std::system((tmux + " -f /dev/null new-session -d -x 160 -y 50 -s bench '" + command + "'").c_str()) !=
      0) {
    std::cerr << "cannot start tmux\n";
    return 1;
  }
  const int pid = std::stoi(run_output(tmux + " display -p -t bench '#{pane_pid}'"));

  int status = 0;
  const auto subscribed = sim.wait_for_timed_line(R"(\"symbol\":\"AAPL\")", 3, 10s);
  if (!subscribed) {
    std::cerr << "the program never subscribed\n" << sim.joined_output();
    status = 1;
  } else {
    const double cpu_at_start = process_figures(pid).cpu_seconds;
    const std::uint64_t target = documents + k_snapshot_rows;
    std::uint64_t shown = 0;
    const auto deadline = subscribed->first + 120s;
    while (shown < target && Clock::now() < deadline) {
      shown = updates_on_screen(run_output(tmux + " capture-pane -p -t bench")).value_or(shown);
      if (shown < target) std::this_thread::sleep_for(10ms);
    }
    const double screen_seconds = std::chrono::duration<double>(Clock::now() - subscribed->first).count();
    const auto busy = process_figures(pid);
    const auto sent = sim.wait_for_lines("firehose: sent", 3, 5s);
    const double send_rate = sent ? reported_rate(*sent) : 0;
    if (shown < target) {
      std::cout << fmt::format("depthwarden-tui:        NOT REACHED: Updates: {} of {} after {:.1f} s\n",
                               shown, target, screen_seconds);
      status = 1;
    } else {
      const double screen_rate = static_cast<double>(documents) / screen_seconds;
      std::cout << fmt::format(
          "depthwarden-tui:        {:>9.0f} documents/s (Updates: {} on screen {:.3f} s after subscribing; "
          "includes up to one 100 ms frame)\n",
          screen_rate, shown, screen_seconds);
      std::cout << fmt::format(
          "                        {:>9.0f} documents/s as the simulator sent them to it (its reads pace the "
          "sender)\n",
          send_rate);
      std::cout << fmt::format(
          "ratio to plain reader:  {:.2f} (Beast), {:.2f} (socket); by send rate {:.2f} / {:.2f}\n",
          screen_rate / beast_rate, screen_rate / socket_rate, send_rate / beast_rate,
          send_rate / socket_rate);
      std::cout << fmt::format("CPU of the program during the firehose: {:.2f} s ({:.0f} ns per document)\n",
                               busy.cpu_seconds - cpu_at_start,
                               (busy.cpu_seconds - cpu_at_start) * 1e9 / static_cast<double>(documents));
    }
    std::this_thread::sleep_for(1s);
    const auto idle_start = process_figures(pid);
    std::this_thread::sleep_for(5s);
    const auto idle_end = process_figures(pid);
    std::cout << fmt::format("peak RSS:               {:.1f} MB\n", idle_end.peak_rss_mb);
    std::cout << fmt::format("idle CPU:               {:.1f} % of one core (5 s, connected, redrawing)\n",
                             (idle_end.cpu_seconds - idle_start.cpu_seconds) / 5 * 100);
  }
  run_output(tmux + " send-keys -t bench q");
  std::this_thread::sleep_for(300ms);
  run_output(tmux + " kill-server 2>/dev/null");
  std::filesystem::remove_all(home);
  sim.stop();
  return status;
}
