// End-to-end firehose over the direct TWS transport: depthwarden-sim plays TWS / IB Gateway and, after
// the first book, sends N market-depth messages (MARKET_DEPTH_L2 size updates of that book's rows) as
// fast as the socket takes them. First to a plain reader of our own (the handshake with the client's own
// encoders, then frames cut with tws::FrameReader and depth messages counted by their message id, nothing
// decoded: the transport limit), then to the real depthwarden-tui --direct in a tmux session, until its
// status line shows every update (nothing lost). Prints messages/s of both and their ratio, the
// program's CPU per message (with each busy thread's run time and its wait for a CPU) and its peak RSS,
// beside the goals and the load average. The reader's share of a core tells whether its figure is the
// socket's limit or the simulator's: far below 100 %, it waited for the simulator to send.
//
//   bench-tws_firehose [N] [--bin-dir DIR]    (N defaults to 1000000; DIR to this program's folder)
//
// The simulator always comes from this program's folder; DIR only picks the depthwarden-tui measured.

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <string_view>
#include <thread>

#include "bench_support.hpp"
#include "broker/tws/messages.hpp"
#include "broker/tws/wire.hpp"
#include "sim_process.hpp"

namespace {

namespace asio = boost::asio;
namespace bench = depthwarden::bench;
namespace tws = depthwarden::tws;
using tcp = asio::ip::tcp;
using depthwarden::testing::SimProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* k_symbol = "AAPL";
// Depth rows asked for per side, by the reader and by the program (--ibkr-rows): the simulator's first
// book is this many inserts per side.
constexpr std::int32_t k_rows = 10;
// Distinct from the program's 1100, so the simulator never refuses either as a client id in use.
constexpr std::int32_t k_reader_client_id = 4100;
constexpr std::int32_t k_reader_req_id = 1;
// As the program's connection reads.
constexpr std::size_t k_read_chunk = 64 * 1024;
// The simulator's event line for a depth request (nlohmann::json prints keys in order).
constexpr const char* k_depth_request_event = R"("event":"request","id":10,)";
constexpr double k_goal_rate = 1'000'000;
constexpr double k_goal_ratio = 0.5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether field 0 of a payload (the message id) is `id`, without decoding anything else.
bool has_id(std::string_view payload, std::string_view id) {
  return payload.size() > id.size() && payload[id.size()] == '\0' && payload.substr(0, id.size()) == id;
}

// This thread's CPU to the nanosecond: the reader's share is too small for /proc's clock ticks.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Per thread of a process, by thread id, from its schedstat: seconds run on a CPU and seconds spent
// runnable but waiting for one (on a shared machine, the time lost to other work). The program's
// threads have no names of their own; the main thread's id is the process id.
struct ThreadTimes {
  double run = 0;
  double wait = 0;
};
std::map<pid_t, ThreadTimes> thread_times(pid_t pid) {
  std::map<pid_t, ThreadTimes> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(bench::process_path(pid) + "/task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0;
    double wait_ns = 0;
    if (schedstat >> run_ns >> wait_ns)
      threads[static_cast<pid_t>(std::stoi(task.path().filename().string()))] = {run_ns * 1e-9,
                                                                                 wait_ns * 1e-9};
  }
  return threads;
}

std::string id_text(tws::MessageId id) {
  return std::to_string(static_cast<std::int32_t>(id));
}

struct ReaderFigures {
  double seconds = 0;  // from the depth request to the last depth message
  double cpu_seconds = 0;
};

// The plain reader on this thread: a blocking socket, the TWS handshake, one depth request, then only
// frame cutting until the first book's rows and the N firehose messages are all in.
ReaderFigures plain_reader(std::uint16_t port, std::uint64_t messages) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  tws::FrameReader frames;
  std::uint64_t reads = 0;
  auto read_more = [&] {
    char* space = frames.prepare(k_read_chunk);
    frames.commit(socket.read_some(asio::buffer(space, k_read_chunk)));  // throws at the socket's end
    ++reads;
  };
  auto next_frame = [&]() -> std::string_view {
    for (;;) {
      if (const auto payload = frames.next()) return *payload;
      read_more();
    }
  };

  asio::write(socket, asio::buffer(tws::encode_handshake()));
  const int server_version = tws::decode_server_hello(next_frame()).server_version;
  asio::write(socket, asio::buffer(tws::encode_start_api(k_reader_client_id)));
  // The program's connection asks for nothing before NEXT_VALID_ID; neither does the reader.
  const std::string next_valid_id = id_text(tws::MessageId::NextValidId);
  while (!has_id(next_frame(), next_valid_id)) {
  }

  const std::string depth_id = id_text(tws::MessageId::MarketDepthL2);
  const std::uint64_t expected = messages + 2 * static_cast<std::uint64_t>(k_rows);
  const double cpu_start = thread_cpu_seconds();
  reads = 0;
  const auto start = Clock::now();
  asio::write(socket, asio::buffer(tws::encode_market_depth(k_reader_req_id, {k_symbol}, k_rows)));
  std::uint64_t depth = 0;
  while (depth < expected) {
    while (const auto payload = frames.next()) {
      if (has_id(*payload, depth_id)) ++depth;
    }
    if (depth < expected) read_more();
  }
  ReaderFigures figures;
  figures.seconds = seconds_since(start);
  figures.cpu_seconds = thread_cpu_seconds() - cpu_start;
  std::cout << fmt::format("plain reader: server version {}, {} depth messages in {} reads\n", server_version,
                           depth, reads);
  return figures;
}

// The rate in the simulator's "tws firehose: sent ..." line: what it wrote, paced by the reading side.
double sent_rate(const std::optional<std::string>& line) {
  static const std::regex pattern(", ([0-9]+) messages/s");
  std::smatch match;
  return line && std::regex_search(*line, match, pattern) ? std::stod(match[1]) : 0;
}

std::string against_goal(double value, double goal) {
  return value >= goal ? "met" : fmt::format("MISSED by {:.0f} %", (1 - value / goal) * 100);
}

std::string program_command(const std::string& bin_dir, const std::string& home, std::uint16_t tws_port,
                            std::uint16_t ws_port) {
  // The LULD feed (and the unused relay URL) go to the simulator too: the defaults are remote hosts.
  const std::string ws = "ws://127.0.0.1:" + std::to_string(ws_port);
  return fmt::format(
      "exec env HOME={0} TERM=tmux-256color {1}/depthwarden-tui {2} --direct --host 127.0.0.1 --port {3} "
      "--ibkr-rows {4} --remote {5}/api/ws/l2 --luld-ws-url {5}/api/ws/luld --log-file "
      "{0}/depthwarden-tui.log",
      home, bin_dir, k_symbol, tws_port, k_rows, ws);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t messages = 1'000'000;
  std::string bin_dir = bench::program_dir();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bin-dir" && i + 1 < argc) {
      bin_dir = argv[++i];
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
      messages = std::stoull(arg);
    } else {
      std::cerr << "usage: bench-tws_firehose [N] [--bin-dir DIR]\n";
      return 2;
    }
  }
  if (messages == 0) {
    std::cerr << "N must be at least 1\n";
    return 2;
  }

  SimProcess sim(bench::program_dir() + "/depthwarden-sim",
                 {"--port", "0", "--tws-port", "0", "--tws-firehose", std::to_string(messages), "--events"},
                 true);
  const auto tws_line = sim.wait_for_line("TWS API on 127.0.0.1:", 10s);
  if (!tws_line) {
    std::cerr << "the simulator serves no TWS API\n" << sim.joined_output();
    return 1;
  }
  const auto tws_port = static_cast<std::uint16_t>(std::stoi(tws_line->substr(tws_line->rfind(':') + 1)));
  std::cout << fmt::format(
      "tws firehose: {} MARKET_DEPTH_L2 messages after a {}-row book per side, TWS API on 127.0.0.1:{} "
      "(load average {})\n",
      messages, k_rows, tws_port, bench::load_average());

  ReaderFigures reader;
  try {
    reader = plain_reader(tws_port, messages);
  } catch (const std::exception& e) {
    std::cerr << "plain reader failed: " << e.what() << '\n' << sim.joined_output();
    return 1;
  }
  const double reader_rate = static_cast<double>(messages) / reader.seconds;
  const double reader_sent_rate = sent_rate(sim.wait_for_lines("tws firehose: sent", 1, 5s));
  std::cout << fmt::format(
      "plain reader:     {:>9.0f} messages/s ({:.3f} s from the request; simulator sent at {:.0f}/s), "
      "CPU {:.3f} us/message, {:.0f} % of a core (load average {})\n",
      reader_rate, reader.seconds, reader_sent_rate, reader.cpu_seconds * 1e6 / static_cast<double>(messages),
      reader.cpu_seconds / reader.seconds * 100, bench::load_average());

  // Every firehose message changes the size of a row the client holds, which the row-shift translation
  // turns into exactly one Update; each row of the first book arrives as an insert at the end of its
  // side's list, exactly one Insert. The book counts every update, so the status line ends at N + 2 rows.
  const std::uint64_t target = messages + 2 * static_cast<std::uint64_t>(k_rows);
  const std::string home =
      std::filesystem::temp_directory_path() / ("depthwarden-tws-firehose-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  int status = 0;
  {
    bench::TmuxProgram program("depthwarden-tws-firehose",
                               program_command(bin_dir, home, tws_port, sim.port()));
    const auto requested =
        program.started() ? sim.wait_for_timed_line(k_depth_request_event, 2, 20s) : std::nullopt;
    if (!requested) {
      std::cout << "depthwarden-tui:  NEVER REQUESTED DEPTH; its screen:\n" << program.screen();
      status = 1;
    } else {
      const double cpu_start = bench::cpu_seconds(bench::process_path(program.pid()));
      const auto threads_start = thread_times(program.pid());
      const auto limit = 60s + std::chrono::seconds(messages / 20'000);
      std::uint64_t shown = 0;
      while (shown < target && Clock::now() < requested->first + limit) {
        shown = bench::updates_on_screen(program.screen()).value_or(shown);
        if (shown < target) std::this_thread::sleep_for(25ms);
      }
      const double screen_seconds = seconds_since(requested->first);
      const double cpu = bench::cpu_seconds(bench::process_path(program.pid())) - cpu_start;
      const auto threads_end = thread_times(program.pid());
      if (shown < target) {
        std::cout << fmt::format(
            "depthwarden-tui:  NOT REACHED: Updates: {} of {} after {:.1f} s (load average {}); its "
            "screen:\n{}",
            shown, target, screen_seconds, bench::load_average(), program.screen());
        status = 1;
      } else {
        const double program_sent_rate = sent_rate(sim.wait_for_lines("tws firehose: sent", 2, 5s));
        const double program_rate = static_cast<double>(messages) / screen_seconds;
        std::cout << fmt::format(
            "depthwarden-tui:  {:>9.0f} messages/s (Updates: {} on screen {:.3f} s after the request, "
            "up to one 100 ms frame late)\n",
            program_rate, shown, screen_seconds);
        std::cout << fmt::format(
            "                  {:>9.0f} messages/s as the simulator sent them to it (its reads pace the "
            "sender)\n",
            program_sent_rate);
        std::cout << fmt::format(
            "ratio program / plain reader: {:.2f} (screen), {:.2f} (simulator's send rates)\n",
            program_rate / reader_rate, reader_sent_rate > 0 ? program_sent_rate / reader_sent_rate : 0.0);
        std::cout << fmt::format(
            "program CPU:      {:.2f} s, {:.3f} us/message (all threads, drawing included)\n", cpu,
            cpu * 1e6 / static_cast<double>(messages));
        std::string by_thread;
        for (const auto& [tid, end] : threads_end) {
          const auto start = threads_start.find(tid);
          const ThreadTimes before = start == threads_start.end() ? ThreadTimes{} : start->second;
          if (end.run - before.run < 0.005) continue;
          by_thread += fmt::format(" {} ran {:.3f} s, waited for a CPU {:.3f} s;",
                                   tid == program.pid() ? std::string("main") : std::to_string(tid),
                                   end.run - before.run, end.wait - before.wait);
        }
        if (!by_thread.empty()) by_thread.pop_back();
        std::cout << fmt::format("  by thread:     {}\n", by_thread);
        std::cout << fmt::format("peak RSS:         {:.1f} MB\n", bench::peak_rss_mb(program.pid()));
        std::cout << fmt::format(
            "goal >= {:.0f} messages/s: {}; goal ratio >= {:.1f}: {} (load average {})\n", k_goal_rate,
            against_goal(program_rate, k_goal_rate), k_goal_ratio,
            against_goal(program_rate / reader_rate, k_goal_ratio), bench::load_average());
        // Past the target is as wrong as short of it: the count above would not be this transport's.
        std::this_thread::sleep_for(300ms);
        const auto settled = bench::updates_on_screen(program.screen()).value_or(0);
        if (settled != target) {
          std::cout << fmt::format("UNEXPECTED COUNT: Updates: {} once settled, expected exactly {}\n",
                                   settled, target);
          status = 1;
        }
      }
    }
  }
  std::filesystem::remove_all(home);
  sim.stop();
  return status;
}
