// End-to-end QUIC firehose: depthwarden-sim's QUIC endpoint sends N depth documents after the
// snapshot as fast as QUIC lets them out, once by datagram and once by unidirectional stream (one
// length-prefixed document per stream). Each time a plain reader of our own goes first: the
// program's QUIC connection class driven by a loop that only counts documents (streams are cut at
// their 4-byte length, nothing is decoded), the transport limit. Then the real depthwarden-tui in a
// tmux session, against the same simulator, watched through its "Updates:" figure.
//
// By datagram, losses are allowed (QUIC does not send datagrams again): the program is done when the
// figure has not grown for a second after the simulator reported everything sent. By stream nothing
// may be lost: the figure must reach N + the snapshot rows within the time limit.
// Both ways print the program's RSS after the first 100 000 documents and at the end: streams must
// not leave state behind in the QUIC library.
//
//   bench-quic_firehose [N] [--via datagram|stream] [--bin-dir DIR]
//
// N defaults to 1000000; both ways run unless --via picks one; DIR (where depthwarden-tui and
// depthwarden-sim are) defaults to this program's folder.

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <thread>

#include "bench_support.hpp"
#include "feeds/quic/quic_client.hpp"
#include "feeds/quic/quic_connection.hpp"
#include "feeds/quic/quic_url.hpp"
#include "sim_process.hpp"

namespace {

namespace asio = boost::asio;
namespace bench = depthwarden::bench;
namespace quic = depthwarden::quic_client;
using depthwarden::testing::SimProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* k_symbol = "AAPL";
constexpr std::uint64_t k_snapshot_rows = 40;    // the "Updates:" figure counts them too
constexpr std::uint64_t k_greeting_streams = 2;  // snapshot and company, before the firehose
constexpr auto k_poll = 50ms;                    // the screen is redrawn every 100 ms; tmux costs CPU
constexpr auto k_reader_quiet = 500ms;
constexpr auto k_program_quiet = 1s;
constexpr auto k_time_limit = 120s;
constexpr const char* k_subscribed_event = R"("event":"quic_subscribe")";
constexpr const char* k_done_event = R"("event":"quic_firehose_done")";

// Goals, printed beside the figures.
constexpr double k_datagram_goal = 500'000;
constexpr double k_datagram_loss_goal = 1.0;  // %
constexpr double k_stream_goal = 100'000;
constexpr double k_reader_ratio_goal = 0.5;
// Stream memory: RSS after every document must stay within this much of RSS after the first k_rss_early.
constexpr std::uint64_t k_rss_early = 100'000;
constexpr double k_rss_growth_goal = 10;  // MB

enum class Via { Datagram, Stream };

const char* via_name(Via via) {
  return via == Via::Datagram ? "datagram" : "stream";
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string verdict(bool met) {
  return met ? "met" : "MISSED";
}

// What the plain reader saw between its subscription line and its last document.
struct ReaderRun {
  std::string error;
  std::uint64_t datagrams = 0;
  std::uint64_t streams = 0;  // whole length-prefixed documents, greeting included
  bool timed_out = false;
  bool finished = false;
  Clock::time_point start{};
  Clock::time_point last{};
  double cpu_start = 0;
  double cpu_end = 0;
};

// Reads one relay stream to its end: the 4-byte big-endian length, then that many bytes, skipped.
asio::awaitable<bool> skip_stream_document(quic::Connection& connection, std::int64_t id) {
  std::size_t prefix_have = 0;
  std::uint64_t left = 0;
  for (;;) {
    const auto chunk = co_await connection.read(id);
    if (chunk.kind != quic::StreamChunk::Kind::Data) {
      connection.drop_stream(id);
      co_return false;
    }
    std::size_t used = 0;
    while (prefix_have < 4 && used < chunk.data.size()) {
      left = (left << 8) | static_cast<unsigned char>(chunk.data[used++]);
      ++prefix_have;
    }
    const auto skipped = std::min<std::uint64_t>(left, chunk.data.size() - used);
    used += skipped;
    left -= skipped;
    connection.consume(id, used);
    if (prefix_have == 4 && left == 0) {
      connection.drop_stream(id);
      co_return true;
    }
  }
}

// Ends the reader's wait when the simulator has sent everything and nothing came for a while (lost
// datagrams never come), or at the time limit.
asio::awaitable<void> watch_reader(quic::Connection& connection, ReaderRun& run,
                                   std::function<bool()> all_sent) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + k_time_limit;
  while (!run.finished) {
    tick.expires_after(20ms);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (run.finished) co_return;  // the connection may be gone
    const auto now = Clock::now();
    const auto quiet_since = std::max(run.last, run.start);
    if (now > deadline) {
      run.timed_out = true;
      connection.interrupt();
      co_return;
    }
    if (now - quiet_since > k_reader_quiet && all_sent()) {
      connection.interrupt();
      co_return;
    }
  }
}

asio::awaitable<void> read_firehose(quic::Target target, std::uint64_t datagrams_expected,
                                    std::uint64_t streams_expected, std::function<bool()> all_sent,
                                    ReaderRun& run) {
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  auto connecting = co_await quic::Connection::connect(target);
  if (!connecting.connection) {
    run.error = "cannot connect: " + connecting.error;
    co_return;
  }
  auto& connection = *connecting.connection;
  connection.send_control(quic::auth_line(std::nullopt));
  // The relay answers the authentication line before it takes a subscription.
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    const auto chunk = co_await connection.read(-1);
    if (chunk.kind != quic::StreamChunk::Kind::Data) {
      run.error = "no answer to the authentication line: " + chunk.error;
      co_return;
    }
    answer.append(chunk.data);
    connection.consume(-1, chunk.data.size());
  }
  if (answer.find("\"ok\"") == std::string::npos) {
    run.error = "authentication refused: " + answer;
    co_return;
  }
  connection.send_control(quic::subscribe_line(k_symbol));
  run.start = Clock::now();
  run.cpu_start = bench::cpu_seconds(bench::own_thread_path(tid));
  asio::co_spawn(co_await asio::this_coro::executor, watch_reader(connection, run, std::move(all_sent)),
                 asio::detached);

  bool reading = true;
  while (reading && (run.datagrams < datagrams_expected || run.streams < streams_expected)) {
    quic::Incoming incoming;
    if (!connection.try_next(incoming)) incoming = co_await connection.next();
    switch (incoming.kind) {
      case quic::Incoming::Kind::Datagram:
        ++run.datagrams;
        run.last = Clock::now();
        break;
      case quic::Incoming::Kind::Stream:
        if (co_await skip_stream_document(connection, incoming.stream_id)) {
          ++run.streams;
          run.last = Clock::now();
        }
        break;
      case quic::Incoming::Kind::Failed:
        run.error = "connection failed: " + incoming.error;
        reading = false;
        break;
      case quic::Incoming::Kind::Interrupted:
        reading = false;
        break;
    }
  }
  run.cpu_end = bench::cpu_seconds(bench::own_thread_path(tid));
  run.finished = true;
  connection.close(0, "");
}

ReaderRun run_reader(const quic::Target& target, Via via, std::uint64_t documents,
                     std::function<bool()> all_sent) {
  const std::uint64_t datagrams = via == Via::Datagram ? documents : 0;
  const std::uint64_t streams = k_greeting_streams + (via == Via::Stream ? documents : 0);
  ReaderRun run;
  asio::io_context io;
  asio::co_spawn(io, read_firehose(target, datagrams, streams, std::move(all_sent), run),
                 [&](std::exception_ptr e) {
                   run.finished = true;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& error) {
                     run.error = error.what();
                   }
                 });
  io.run();
  return run;
}

std::optional<double> json_number(const std::string& line, const std::string& key) {
  const std::regex pattern("\"" + key + "\":([-+0-9.eE]+)");
  std::smatch match;
  if (!std::regex_search(line, match, pattern)) return std::nullopt;
  return std::stod(match[1]);
}

// A child process of this thread by its command name; SimProcess keeps the simulator's id to itself.
std::optional<pid_t> child_named(const std::string& name) {
  std::ifstream children(fmt::format("/proc/self/task/{}/children", ::syscall(SYS_gettid)));
  for (pid_t pid = 0; children >> pid;) {
    std::ifstream comm(bench::process_path(pid) + "/comm");
    std::string command;
    std::getline(comm, command);
    if (command == name) return pid;
  }
  return std::nullopt;
}

// The simulator's CPU so far (0 when its process is not found).
double sim_cpu(std::optional<pid_t> pid) {
  return pid ? bench::cpu_seconds(bench::process_path(*pid)) : 0;
}

std::string per_document_us(double cpu_seconds, std::uint64_t documents) {
  return documents > 0 ? fmt::format("{:.2f}", cpu_seconds * 1e6 / static_cast<double>(documents)) : "n/a";
}

struct Options {
  std::uint64_t documents = 1'000'000;
  std::vector<Via> vias{Via::Datagram, Via::Stream};
  std::string bin_dir = bench::program_dir();
};

bool measure(const Options& options, Via via) {
  const std::uint64_t documents = options.documents;
  const auto folder = std::filesystem::temp_directory_path() /
                      fmt::format("depthwarden-quic-firehose-{}-{}", ::getpid(), via_name(via));
  std::filesystem::create_directories(folder);
  const std::string ca = (folder / "ca.pem").string();
  SimProcess sim(options.bin_dir + "/depthwarden-sim",
                 {"--port", "0", "--quic-port", "0", "--quic-ca-out", ca, "--via", via_name(via),
                  "--firehose", std::to_string(documents), "--ping-interval", "0", "--events", "--seed", "7"},
                 true);
  const auto listening = sim.wait_for_line("QUIC listening on udp 127.0.0.1:", 10s);
  if (!listening) {
    std::cout << "the simulator has no QUIC endpoint:\n" << sim.joined_output();
    return false;
  }
  const auto quic_port =
      static_cast<std::uint16_t>(std::stoi(listening->substr(listening->find("127.0.0.1:") + 10)));
  // The connection class trusts the file SSL_CERT_FILE names; the program in tmux inherits it too.
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  const std::string url = fmt::format("quic://127.0.0.1:{}", quic_port);
  std::string error;
  const auto target = quic::parse_quic_url(url, error);
  if (!target) {
    std::cout << error << "\n";
    return false;
  }
  std::cout << fmt::format(
      "\nQUIC firehose by {}: {} depth documents after a {}-row snapshot, {} (load average {})\n",
      via_name(via), documents, k_snapshot_rows, url, bench::load_average());

  // 1. The plain reader.
  const auto sim_pid = child_named("depthwarden-sim");  // the name /proc holds (15 characters at most)
  const double sim_cpu_before_reader = sim_cpu(sim_pid);
  const auto reader = run_reader(*target, via, documents,
                                 [&] { return sim.wait_for_lines(k_done_event, 1, 0ms).has_value(); });
  const std::uint64_t reader_documents =
      via == Via::Datagram ? reader.datagrams
                           : (reader.streams > k_greeting_streams ? reader.streams - k_greeting_streams : 0);
  const double reader_seconds = seconds_between(reader.start, reader.last);
  const double reader_rate = reader_seconds > 0 ? static_cast<double>(reader_documents) / reader_seconds : 0;
  const double reader_cpu_us =
      reader_documents > 0 ? (reader.cpu_end - reader.cpu_start) * 1e6 / static_cast<double>(reader_documents)
                           : 0;
  const auto reader_done = sim.wait_for_lines(k_done_event, 1, 5s);
  const double reader_send_rate = reader_done ? json_number(*reader_done, "rate").value_or(0) : 0;
  bool ok = reader.error.empty() && !reader.timed_out;
  if (!reader.error.empty()) std::cout << "  plain reader FAILED: " << reader.error << "\n";
  if (reader.timed_out) std::cout << "  plain reader: time limit reached\n";
  std::cout << fmt::format("  plain reader:     {:>9.0f} documents/s ({} of {} arrived in {:.3f} s",
                           reader_rate, reader_documents, documents, reader_seconds);
  if (via == Via::Datagram) {
    std::cout << fmt::format(
        ", {:.2f} % lost",
        100.0 * static_cast<double>(documents - reader_documents) / static_cast<double>(documents));
  }
  std::cout << fmt::format("); CPU {:.2f} us/document\n", reader_cpu_us);
  std::cout << fmt::format(
      "  simulator:        {:>9.0f} documents/s sent to it; CPU {} us/document sent\n", reader_send_rate,
      sim_pid ? per_document_us(sim_cpu(sim_pid) - sim_cpu_before_reader, documents) : "n/a");
  if (via == Via::Stream && reader_documents != documents) {
    std::cout << "  plain reader: documents MISSING on streams\n";
    ok = false;
  }

  // 2. The program.
  const std::string home = (folder / "home").string();
  std::filesystem::create_directories(home);
  {
    bench::TmuxProgram program("depthwarden-quic-firehose",
                               "export SSL_CERT_FILE=" + ca + "; " +
                                   bench::viewer_command(options.bin_dir, home, k_symbol, sim.port()) +
                                   " --protocol quic --quic-url " + url);
    const auto subscribed =
        program.started() ? sim.wait_for_timed_line(k_subscribed_event, 2, 15s) : std::nullopt;
    if (!subscribed) {
      std::cout << "  depthwarden-tui never subscribed\n" << program.screen() << sim.joined_output();
      std::filesystem::remove_all(folder);
      return false;
    }
    const pid_t pid = program.pid();
    const double cpu_start = bench::cpu_seconds(bench::process_path(pid));
    const double sim_cpu_start = sim_cpu(sim_pid);
    const std::uint64_t target_count = documents + k_snapshot_rows;
    const auto deadline = subscribed->first + k_time_limit;
    std::uint64_t shown = 0;
    auto changed_at = subscribed->first;
    std::optional<double> rss_early;  // RSS once k_rss_early documents were applied
    std::optional<Clock::time_point> all_sent_at;
    while (Clock::now() < deadline) {
      const auto now = Clock::now();
      if (const auto figure = bench::updates_on_screen(program.screen()); figure && *figure != shown) {
        shown = *figure;
        changed_at = now;
      }
      if (!rss_early && shown >= k_rss_early + k_snapshot_rows) rss_early = bench::rss_mb(pid);
      if (shown >= target_count) break;
      if (via == Via::Datagram) {
        if (!all_sent_at) {
          if (const auto done = sim.wait_for_timed_line(k_done_event, 2, 0ms)) all_sent_at = done->first;
        }
        if (all_sent_at && now - std::max(changed_at, *all_sent_at) >= k_program_quiet) break;
      }
      std::this_thread::sleep_for(k_poll);
    }
    const double cpu = bench::cpu_seconds(bench::process_path(pid)) - cpu_start;
    const double program_sim_cpu = sim_cpu(sim_pid) - sim_cpu_start;
    const double rss = bench::peak_rss_mb(pid);
    const double rss_end = bench::rss_mb(pid);
    const auto program_done = sim.wait_for_lines(k_done_event, 2, 1s);
    const double program_send_rate = program_done ? json_number(*program_done, "rate").value_or(0) : 0;
    const std::uint64_t applied = shown > k_snapshot_rows ? shown - k_snapshot_rows : 0;
    const double seconds = seconds_between(subscribed->first, changed_at);
    const double rate = seconds > 0 ? static_cast<double>(applied) / seconds : 0;
    const double cpu_us = applied > 0 ? cpu * 1e6 / static_cast<double>(applied) : 0;
    const double ratio = reader_rate > 0 ? rate / reader_rate : 0;
    const bool reached = shown >= target_count;
    const std::uint64_t lost = documents > applied ? documents - applied : 0;
    const double lost_percent = 100.0 * static_cast<double>(lost) / static_cast<double>(documents);

    if (via == Via::Stream && !reached) {
      std::cout << fmt::format("  depthwarden-tui:  NOT REACHED: Updates: {} of {} after {:.1f} s\n", shown,
                               target_count, seconds_between(subscribed->first, Clock::now()));
      ok = false;
    }
    std::cout << fmt::format(
        "  depthwarden-tui:  {:>9.0f} documents/s applied (Updates: {} = {} + {} snapshot rows, last change "
        "{:.3f} s after subscribing; includes up to one 100 ms frame and one {} ms poll)\n",
        rate, shown, applied, k_snapshot_rows, seconds, k_poll.count());
    if (via == Via::Datagram) {
      std::cout << fmt::format("                    lost {} of {} sent ({:.2f} %)\n", lost, documents,
                               lost_percent);
    }
    std::cout << fmt::format(
        "  simulator:        {:>9.0f} documents/s sent to it{}; CPU {} us/document sent\n", program_send_rate,
        via == Via::Stream ? " (its reads pace the sender)" : "",
        sim_pid ? per_document_us(program_sim_cpu, documents) : "n/a");
    std::cout << fmt::format("  CPU {:.2f} us/document applied ({:.2f} s), peak RSS {:.1f} MB\n", cpu_us, cpu,
                             rss);
    if (rss_early) {
      std::cout << fmt::format("  RSS {:.1f} MB after {} documents, {:.1f} MB after {}: {:+.1f} MB{}\n",
                               *rss_early, k_rss_early, rss_end, applied, rss_end - *rss_early,
                               via == Via::Stream
                                   ? fmt::format(" (goal <= {:.0f} MB: {})", k_rss_growth_goal,
                                                 verdict(rss_end - *rss_early <= k_rss_growth_goal))
                                   : std::string());
    }
    std::cout << fmt::format("  program / plain reader: {:.2f} by rate, {:.2f} by CPU per document\n", ratio,
                             reader_cpu_us > 0 ? cpu_us / reader_cpu_us : 0.0);
    if (via == Via::Datagram) {
      std::cout << fmt::format(
          "  goals: >= {:.0f} documents/s applied: {}; < {:.0f} % lost: {}; >= {:.1f} of the "
          "plain reader: {}\n",
          k_datagram_goal, verdict(rate >= k_datagram_goal), k_datagram_loss_goal,
          verdict(lost_percent < k_datagram_loss_goal), k_reader_ratio_goal,
          verdict(ratio >= k_reader_ratio_goal));
    } else {
      std::cout << fmt::format("  goals: >= {:.0f} documents/s: {}; >= {:.1f} of the plain reader: {}\n",
                               k_stream_goal, verdict(reached && rate >= k_stream_goal), k_reader_ratio_goal,
                               verdict(reached && ratio >= k_reader_ratio_goal));
    }
    std::cout << fmt::format("  load average now {}\n", bench::load_average());
  }
  std::filesystem::remove_all(folder);
  sim.stop();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const char* usage = "usage: bench-quic_firehose [N] [--via datagram|stream] [--bin-dir DIR]\n";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bin-dir" && i + 1 < argc) {
      options.bin_dir = argv[++i];
    } else if (arg == "--via" && i + 1 < argc) {
      const std::string via = argv[++i];
      if (via != "datagram" && via != "stream") {
        std::cerr << usage;
        return 2;
      }
      options.vias = {via == "datagram" ? Via::Datagram : Via::Stream};
    } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos &&
               std::stoull(arg) > 0) {
      options.documents = std::stoull(arg);
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  bool ok = true;
  for (const Via via : options.vias) ok = measure(options, via) && ok;
  return ok ? 0 : 1;
}
