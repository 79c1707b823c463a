// End-to-end paced feed: depthwarden-sim's live mode at a market rate (documents/s spread over the
// second, as a busy stock sends them), watched at the same time by a plain reader of our own (a bare
// socket that only finds frame boundaries and counts them: no decoding, no UI) and by the real
// depthwarden-tui in a tmux session. Per rate it prints both processes' CPU (% of a core), their
// ratio, CPU, syscalls and context switches per document, and the updates/s the program's status
// line shows against the depth documents/s the reader saw (nothing lost). Each rate runs the program
// three times, on WebSocket, on QUIC (the same market by datagram, many to a packet) and on QUIC against
// a second simulator that sends as relays on the common QUIC stacks do (--quic-one-per-packet: one
// DATAGRAM frame per packet, under the congestion controller's pacing, so late acknowledgements hold it
// back), and prints their CPU ratios. With --quic-go RELAY (the program bench/quic_go_relay builds) it
// also runs the program against that quic-go relay, fed by the first simulator's WebSocket endpoint.
// Then the reader alone against the simulator at a high rate: what the live mode sustains to one client.
//
//   bench-paced [--rates R1,R2,...] [--seconds S] [--max-rate R] [--bin-dir DIR] [--program-args ARGS]
//               [--program-keys KEYS] [--quic-go RELAY]
//
// Defaults: rates 2000,10000,25000; 8 s per window; max rate 250000; DIR (where depthwarden-tui is)
// defaults to this program's folder, and the simulator always comes from this program's folder, so an
// older build of the program can be measured against the same simulator and reader. ARGS are added to the
// program's command line (`--program-args --heatmap` measures it with the heatmap shown); KEYS are typed
// into it once it shows updates (`--program-keys v` adds the ladder's volume column).
// CPU and context switches come from /proc over one window; syscalls from `perf stat` on the kernel's
// syscall tracepoint over a second window (counting adds a little cost per syscall, so it is kept out
// of the CPU window).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "sim_process.hpp"

namespace {

namespace bench = depthwarden::bench;
using depthwarden::testing::SimProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* k_symbol = "AAPL";
constexpr std::string_view k_subscribe = R"({"action":"subscribe","symbol":"AAPL"})";
constexpr std::string_view k_depth_type =
    "\xa5"
    "depth";  // the MessagePack string "depth" ("depth_status" is longer)
constexpr std::size_t k_read_buffer = 256 * 1024;
constexpr double k_quic_cpu_goal = 1.5;  // the program's CPU on QUIC against its CPU on WebSocket
constexpr double k_quic_cpu_floor = 3;   // % of a core: below it, the ratio does not matter

// The plain reader: a blocking socket on a thread of its own, whose CPU and context switches are read
// from /proc/self/task/<tid>. It upgrades by hand, subscribes, then skips whole frames, counting binary
// frames (documents) and those of type depth; every receive is one syscall, so it counts them too.
class PlainReader {
 public:
  explicit PlainReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("plain reader: cannot connect");
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      started.set_value();
      run();
    });
    ready.wait();
  }
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;
  ~PlainReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  pid_t tid() const { return tid_; }
  std::uint64_t documents() const { return documents_.load(std::memory_order_relaxed); }
  std::uint64_t depth_documents() const { return depth_.load(std::memory_order_relaxed); }
  std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
  bool ended() const { return ended_.load(); }

 private:
  void send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void run() {
    send_all(
        "GET /api/ws/l2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::vector<char> buffer(k_read_buffer);
    std::size_t have = 0;
    std::size_t head_end = std::string_view::npos;
    while (head_end == std::string_view::npos) {
      const auto n = ::recv(fd_, buffer.data() + have, buffer.size() - have, 0);
      if (n <= 0) {
        ended_ = true;
        return;
      }
      have += static_cast<std::size_t>(n);
      head_end = std::string_view(buffer.data(), have).find("\r\n\r\n");
    }
    std::size_t at = head_end + 4;
    // A masked text frame with a zero mask: the payload goes as it is.
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | k_subscribe.size()), 0, 0, 0, 0};
    send_all(frame + std::string(k_subscribe));

    while (true) {
      at = skip_frames(buffer.data(), at, have);
      std::memmove(buffer.data(), buffer.data() + at, have - at);
      have -= at;
      at = 0;
      const auto n = ::recv(fd_, buffer.data() + have, buffer.size() - have, 0);
      reads_.fetch_add(1, std::memory_order_relaxed);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    ended_ = true;
  }

  // Counts every whole frame from `at`; returns where the first partial one starts.
  std::size_t skip_frames(const char* data, std::size_t at, std::size_t have) {
    std::uint64_t documents = 0;
    std::uint64_t depth = 0;
    while (have - at >= 2) {
      const auto opcode = static_cast<unsigned char>(data[at]) & 0x0f;
      const auto length7 = static_cast<unsigned char>(data[at + 1]) & 0x7f;
      std::size_t header = 2;
      std::uint64_t length = length7;
      if (length7 >= 126) {
        header = length7 == 126 ? 4 : 10;
        if (have - at < header) break;
        length = 0;
        for (std::size_t i = 2; i < header; ++i)
          length = (length << 8) | static_cast<unsigned char>(data[at + i]);
      }
      if (have - at < header + length) break;
      if (opcode == 0x2) {
        ++documents;
        const std::string_view payload(data + at + header, length);
        if (payload.find(k_depth_type) != std::string_view::npos) ++depth;
      }
      at += header + length;
    }
    documents_.fetch_add(documents, std::memory_order_relaxed);
    depth_.fetch_add(depth, std::memory_order_relaxed);
    return at;
  }

  int fd_ = -1;
  pid_t tid_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> documents_{0};
  std::atomic<std::uint64_t> depth_{0};
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<bool> ended_{false};
};

struct Options {
  std::vector<double> rates{2'000, 10'000, 25'000};
  double seconds = 8;
  double max_rate = 250'000;
  std::string bin_dir = bench::program_dir();
  std::string sim_dir = bench::program_dir();
  std::string program_args;
  std::string program_keys;  // typed once the program shows updates (tmux send-keys words)
  std::string quic_go;       // the quic-go relay program, if it is to be measured
};

// One side's counters at one moment.
struct Sample {
  Clock::time_point at;
  double cpu = 0;
  std::uint64_t switches = 0;
  double main_thread_cpu = 0;  // the program's UI runs on its main thread
  std::uint64_t wake_ups = 0;  // voluntary context switches
};

Sample sample_program(pid_t pid) {
  return {Clock::now(), bench::process_run_seconds(pid), bench::process_context_switches(pid),
          bench::task_run_seconds(bench::process_path(pid) + "/task/" + std::to_string(pid)),
          bench::process_voluntary_switches(pid)};
}
Sample sample_reader(const PlainReader& reader) {
  const auto path = bench::own_thread_path(reader.tid());
  return {Clock::now(), bench::task_run_seconds(path), bench::task_context_switches(path)};
}

std::string per_document(std::optional<std::uint64_t> count, double documents) {
  return count ? fmt::format("{:.2f}", static_cast<double>(*count) / documents) : std::string("n/a");
}

std::optional<std::uint64_t> wait_for_updates(const bench::TmuxProgram& program,
                                              std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (const auto shown = bench::updates_on_screen(program.screen()); shown && *shown > 0) return shown;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// What one program window measured.
struct ProgramRun {
  std::string label;
  bool ok = false;
  double cpu_percent = 0;
  double wake_ups = 0;  // per second
  double lost = 0;      // the share of depth documents the screen did not count, in %
};

// One program (the command in tmux) against the running simulator: CPU over one window, syscalls over a
// second, and its screen's updates/s against the depth documents/s the reader saw.
ProgramRun measure_program(const Options& options, const PlainReader& reader, const std::string& label,
                           const std::string& command) {
  ProgramRun run;
  run.label = label;
  bench::TmuxProgram program("depthwarden-paced", command);
  if (!program.started() || !wait_for_updates(program, 15s)) {
    std::cout << "  " << label << ": the program never showed updates\n" << program.screen();
    return run;
  }
  if (!options.program_keys.empty()) program.keys(options.program_keys);
  std::this_thread::sleep_for(2s);  // past the start-up and the snapshot
  const auto window = std::chrono::duration<double>(options.seconds);
  // Window 1: CPU, context switches, documents and the screen's count.
  const auto updates_start = bench::updates_on_screen(program.screen()).value_or(0);
  const auto program_start = sample_program(program.pid());
  const auto reader_start = sample_reader(reader);
  const auto documents_start = reader.documents();
  const auto depth_start = reader.depth_documents();
  const auto reads_start = reader.reads();
  std::this_thread::sleep_for(window);
  const auto program_end = sample_program(program.pid());
  const auto reader_end = sample_reader(reader);
  const auto documents = static_cast<double>(reader.documents() - documents_start);
  const auto depth = static_cast<double>(reader.depth_documents() - depth_start);
  const auto reads = reader.reads() - reads_start;
  const auto updates_end = bench::updates_on_screen(program.screen()).value_or(0);
  const double wall = std::chrono::duration<double>(reader_end.at - reader_start.at).count();
  const double program_cpu = program_end.cpu - program_start.cpu;
  const double reader_cpu = reader_end.cpu - reader_start.cpu;

  // Window 2: the program's syscalls, counted by perf.
  auto program_syscalls = std::async(std::launch::async, [&] {
    return bench::perf_syscalls(fmt::format("-p {}", program.pid()), options.seconds);
  });
  const auto documents_before_perf = reader.documents();
  const auto perf_syscalls = program_syscalls.get();
  const auto perf_documents = static_cast<double>(reader.documents() - documents_before_perf);

  const double updates_rate = static_cast<double>(updates_end - updates_start) / wall;
  const double depth_rate = depth / wall;
  std::cout << fmt::format("  {}: documents seen by the reader: {:.0f}/s ({:.0f} depth/s) over {:.1f} s\n",
                           label, documents / wall, depth_rate, wall);
  std::cout << fmt::format("  {:<16} {:>10} {:>12} {:>13} {:>11}\n", "", "CPU % core", "CPU us/doc",
                           "syscalls/doc", "switches/doc");
  std::cout << fmt::format("  {:<16} {:>10.1f} {:>12.2f} {:>13} {:>11.2f}\n", "depthwarden-tui",
                           program_cpu / wall * 100, program_cpu * 1e6 / documents,
                           per_document(perf_syscalls, perf_documents),
                           static_cast<double>(program_end.switches - program_start.switches) / documents);
  std::cout << fmt::format("  {:<16} {:>10.1f}   (the UI thread's share of the program)\n", "  of which UI",
                           (program_end.main_thread_cpu - program_start.main_thread_cpu) / wall * 100);
  std::cout << fmt::format("  {:<16} {:>10.1f} {:>12.2f} {:>13.2f} {:>11.2f}\n", "plain reader",
                           reader_cpu / wall * 100, reader_cpu * 1e6 / documents,
                           static_cast<double>(reads) / documents,
                           static_cast<double>(reader_end.switches - reader_start.switches) / documents);
  std::cout << fmt::format("  program / reader CPU: {:.2f}\n",
                           reader_cpu > 0 ? program_cpu / reader_cpu : 0.0);
  std::cout << fmt::format(
      "  screen: {:.0f} updates/s against {:.0f} depth documents/s ({:+.1f} %; the status line is drawn "
      "every "
      "100 ms)\n",
      updates_rate, depth_rate, depth_rate > 0 ? (updates_rate / depth_rate - 1) * 100 : 0.0);
  std::cout << fmt::format("  peak RSS {:.1f} MB, load average now {}\n", bench::peak_rss_mb(program.pid()),
                           bench::load_average());
  run.ok = !reader.ended() && documents > 0 && std::abs(updates_rate - depth_rate) <= 0.05 * depth_rate;
  if (!run.ok) std::cout << "  FAILED: the reader ended or the screen did not keep up\n";
  run.cpu_percent = program_cpu / wall * 100;
  run.wake_ups = static_cast<double>(program_end.wake_ups - program_start.wake_ups) / wall;
  run.lost = depth_rate > 0 ? std::max(0.0, (1 - updates_rate / depth_rate) * 100) : 0.0;
  std::cout << fmt::format("  wake-ups (voluntary switches): {:.0f}/s\n", run.wake_ups);
  return run;
}

// One line per run: CPU, wake-ups and losses, each QUIC run against WebSocket (the first).
bool summarise(double rate, const std::vector<ProgramRun>& runs) {
  std::cout << fmt::format("  summary at {} documents/s:\n  {:<20} {:>10} {:>12} {:>8} {:>14}\n", rate, "",
                           "CPU % core", "wake-ups/s", "lost %", "CPU / WebSocket");
  const auto& ws = runs.front();
  bool ok = true;
  for (const auto& run : runs) {
    ok = ok && run.ok;
    if (!run.ok) {
      std::cout << fmt::format("  {:<20} FAILED\n", run.label);
      continue;
    }
    const double ratio = ws.ok && ws.cpu_percent > 0 ? run.cpu_percent / ws.cpu_percent : 0.0;
    const bool met = ratio <= k_quic_cpu_goal || run.cpu_percent < k_quic_cpu_floor;
    std::cout << fmt::format("  {:<20} {:>10.1f} {:>12.0f} {:>8.1f} {:>10.2f} {}\n", run.label,
                             run.cpu_percent, run.wake_ups, run.lost, ratio,
                             &run == &ws ? "" : (met ? "(goal met)" : "(goal NOT MET)"));
  }
  return ok;
}

std::string quic_command(const std::string& ws_command, const std::string& ca, const std::string& listening) {
  const auto port = std::stoi(listening.substr(listening.find("127.0.0.1:") + 10));
  return fmt::format("export SSL_CERT_FILE={}; {} --protocol quic --quic-url quic://127.0.0.1:{}", ca,
                     ws_command, port);
}

// The program on QUIC against a simulator of its own that sends one datagram per packet, paced by
// ngtcp2's congestion controller; that simulator's own plain reader sees its market.
ProgramRun measure_one_per_packet(const Options& options, double rate, const std::string& home) {
  const std::string ca = home + "/ca-one-per-packet.pem";
  SimProcess sim(options.sim_dir + "/depthwarden-sim",
                 {"--rate", fmt::format("{}", rate), "--ping-interval", "0", "--quic-port", "0",
                  "--quic-ca-out", ca, "--quic-one-per-packet", "--quic-congestion", "bbr"},
                 true);
  const auto listening = sim.wait_for_line("QUIC listening on udp 127.0.0.1:", 10s);
  if (!listening) return {"QUIC one per packet"};
  PlainReader reader(sim.port());
  const std::string ws_command =
      bench::viewer_command(options.bin_dir, home, k_symbol, sim.port()) + " " + options.program_args;
  auto run =
      measure_program(options, reader, "QUIC one per packet", quic_command(ws_command, ca, *listening));
  sim.stop();
  return run;
}

// The program on QUIC against the quic-go relay, which takes the simulator's market from its WebSocket
// endpoint (the reader sees the same market there).
ProgramRun measure_quic_go(const Options& options, const PlainReader& reader, std::uint16_t sim_port,
                           const std::string& ws_command, const std::string& home) {
  const std::string ca = home + "/ca-quic-go.pem";
  SimProcess relay(options.quic_go, {"-upstream", fmt::format("127.0.0.1:{}", sim_port), "-ca-out", ca},
                   false);
  const auto listening = relay.wait_for_line("quic-go relay listening on udp 127.0.0.1:", 10s);
  if (!listening) {
    std::cout << "  the quic-go relay did not start\n";
    return {"quic-go"};
  }
  auto run = measure_program(options, reader, "quic-go", quic_command(ws_command, ca, *listening));
  relay.stop();
  return run;
}

// Per rate: the program on WebSocket, then on QUIC (datagrams, many to a packet), against one simulator
// and one reader; then on QUIC against the one-per-packet sender, and against quic-go when asked.
bool measure_rate(const Options& options, double rate) {
  const std::string home = std::filesystem::temp_directory_path() /
                           fmt::format("depthwarden-paced-{}-{}", ::getpid(), static_cast<long>(rate));
  std::filesystem::create_directories(home);
  const std::string ca = home + "/ca.pem";
  SimProcess sim(
      options.sim_dir + "/depthwarden-sim",
      {"--rate", fmt::format("{}", rate), "--ping-interval", "0", "--quic-port", "0", "--quic-ca-out", ca},
      true);
  const auto listening = sim.wait_for_line("QUIC listening on udp 127.0.0.1:", 10s);
  PlainReader reader(sim.port());
  std::cout << fmt::format("\n{} documents/s (load average {})\n", rate, bench::load_average());
  const std::string ws_command =
      bench::viewer_command(options.bin_dir, home, k_symbol, sim.port()) + " " + options.program_args;
  std::vector<ProgramRun> runs;
  runs.push_back(measure_program(options, reader, "WebSocket", ws_command));
  if (!listening) {
    std::cout << "  the simulator has no QUIC endpoint\n";
    runs.push_back({"QUIC"});
  } else {
    runs.push_back(measure_program(options, reader, "QUIC", quic_command(ws_command, ca, *listening)));
  }
  if (!options.quic_go.empty())
    runs.push_back(measure_quic_go(options, reader, sim.port(), ws_command, home));
  sim.stop();
  runs.push_back(measure_one_per_packet(options, rate, home));
  std::filesystem::remove_all(home);
  return summarise(rate, runs);
}

// The reader alone at a high live rate: the documents/s the simulator sustains to one client.
bool measure_sustained(const Options& options) {
  SimProcess sim(options.sim_dir + "/depthwarden-sim",
                 {"--rate", fmt::format("{}", options.max_rate), "--ping-interval", "0"}, true);
  PlainReader reader(sim.port());
  std::cout << fmt::format("\nsimulator live mode at --rate {} to one plain reader (load average {})\n",
                           options.max_rate, bench::load_average());
  std::this_thread::sleep_for(1s);
  const auto start = sample_reader(reader);
  const auto documents_start = reader.documents();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  const auto end = sample_reader(reader);
  const double wall = std::chrono::duration<double>(end.at - start.at).count();
  const double achieved = static_cast<double>(reader.documents() - documents_start) / wall;
  std::cout << fmt::format(
      "  achieved {:.0f} documents/s over {:.1f} s ({:.0f} % of the asked rate), reader CPU "
      "{:.1f} % of a core, {}\n",
      achieved, wall, achieved / options.max_rate * 100, (end.cpu - start.cpu) / wall * 100,
      reader.ended() ? "the simulator DROPPED the reader" : "still connected");
  sim.stop();
  return !reader.ended() && achieved >= 0.9 * options.max_rate;
}

std::vector<double> parse_rates(const std::string& text) {
  std::vector<double> rates;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto comma = std::min(text.find(',', at), text.size());
    if (comma > at) rates.push_back(std::stod(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--rates") {
      options.rates = parse_rates(value);
    } else if (arg == "--seconds") {
      options.seconds = std::stod(value);
    } else if (arg == "--max-rate") {
      options.max_rate = std::stod(value);
    } else if (arg == "--bin-dir") {
      options.bin_dir = value;
    } else if (arg == "--program-args") {
      options.program_args = value;
    } else if (arg == "--quic-go") {
      options.quic_go = value;
    } else if (arg == "--program-keys") {
      options.program_keys = value;
    } else {
      std::cerr << "usage: bench-paced [--rates R1,R2,...] [--seconds S] [--max-rate R] [--bin-dir DIR] "
                   "[--program-args ARGS] [--program-keys KEYS] [--quic-go RELAY]\n";
      return 2;
    }
  }
  if ((argc - 1) % 2 != 0) {
    std::cerr << "usage: bench-paced [--rates R1,R2,...] [--seconds S] [--max-rate R] [--bin-dir DIR] "
                 "[--program-args ARGS] [--program-keys KEYS] [--quic-go RELAY]\n";
    return 2;
  }
  std::cout << fmt::format("paced live feed: depthwarden-tui from {}, simulator from {}\n", options.bin_dir,
                           options.sim_dir);
  bool ok = true;
  for (const double rate : options.rates) ok = measure_rate(options, rate) && ok;
  if (options.max_rate > 0) ok = measure_sustained(options) && ok;
  return ok ? 0 : 1;
}
