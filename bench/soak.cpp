// Soak: each transport for a long time against the simulator's live market, its connections ended on
// purpose every 30 s (depthwarden-sim --faults), the way a trading day's relay restarts, dropped links
// and TWS restarts end them. The client side is the program's own path without the screen: the
// transport's feed started as a symbol run starts it, its forwarders writing the run's cells. Per
// transport it prints RSS (at the start, every minute, at the end), the CPU share, documents sent (the
// simulator's count) and applied (the book's update counter), reconnects, the sequence check's gaps and
// documents out of order, the warnings by kind and every ERROR line of the log, then each goal and
// whether it was met.
//
//   bench-soak [--minutes N] [--transport ws|quic|direct|all] [--rate DOCS] [--faults SECONDS]
//              [--stall SECONDS] [--quic-stream-every N]
//
// Defaults: 10 minutes per transport, all three one after another, 25 000 documents/s, a fault every
// 30 s, a stall of 10 s (past the QUIC client's 8 s silence limit), over QUIC every 100th document by
// stream (the rest by datagram). The simulator comes from this program's folder.

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/forwarding.hpp"
#include "app/runtime.hpp"
#include "app/transports.hpp"
#include "async/strand.hpp"
#include "async/watch.hpp"
#include "bench_support.hpp"
#include "config/args.hpp"
#include "core/run_state.hpp"
#include "log/log.hpp"
#include "sim_process.hpp"

namespace {

namespace bench = depthwarden::bench;
namespace config = depthwarden::config;
namespace feed = depthwarden::feed;
using depthwarden::testing::SimProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* k_symbol = "AAPL";
// Megabytes allowed above the reading at minute 1, not above the start, so memory taken while the
// feed warms up does not count against the goal.
constexpr double k_rss_growth_goal_mb = 5;
// Caps only what is printed per transport. The log file still gets every line, and the summary
// then names that file.
constexpr std::size_t k_error_lines_shown = 200;

// SoakRun keeps a reference to this struct, so it must outlive each run. The stall length also
// feeds the outage limit in judge().
struct Settings {
  double minutes = 10;
  std::vector<config::Transport> transports{config::Transport::WebSocket, config::Transport::Quic,
                                            config::Transport::Direct};
  double rate = 25000;
  double fault_seconds = 30;
  double stall_seconds = 10;
  int quic_stream_every = 100;
};

// A warning's kind: its first 90 characters with every run of digits as one '#'.
std::string kind_of(std::string_view text) {
  // The text is cut to 90 characters before digits are folded, so a key is never longer than that.
  // For example "seq gap: 12 messages missed" and "seq gap: 7 messages missed" both become "seq
  // gap: # messages missed" and share one count.
  std::string kind;
  for (const char c : text.substr(0, 90)) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      kind += c;
    } else if (kind.empty() || kind.back() != '#') {
      // Only the first digit of a run adds a '#'. Digits right after a literal '#' add nothing, so
      // "conn #12" becomes "conn #".
      kind += '#';
    }
  }
  return kind;
}

// What the log said during one transport's run, tallied as the lines come (any thread).
class LogTally : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Counts {
    // Includes the first subscription of the run, so report() takes one off to get the reconnects.
    std::uint64_t subscriptions = 0;
    std::uint64_t gap_lines = 0;
    // The sum of the numbers in the gap lines: two lines reporting 3 and 5 missed give gap_lines 2
    // and missed 8.
    std::uint64_t missed = 0;
    std::uint64_t out_of_order = 0;
    std::vector<std::string> errors;
    std::map<std::string, std::uint64_t> warnings;  // by kind: the text with every number as '#'
  };

  explicit LogTally(const std::string& path) : file_(path, std::ios::trunc) {}

  // Copies the whole tally under the sink's own mutex, the one base_sink holds while sink_it_
  // runs, so a caller gets a consistent set in the middle of a run. It must not be called from
  // inside sink_it_, because that mutex is not recursive.
  Counts counts() {
    std::lock_guard guard(mutex_);
    return counts_;
  }

 protected:
  // Called by base_sink with mutex_ already held, so the file and the counts need no further
  // locking. The formatted line goes to the file, while the matching below uses the bare payload,
  // where the message starts at the first character.
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    const std::string_view text(message.payload.data(), message.payload.size());
    // Static, so the pattern is compiled once and not for every log line.
    static const std::regex gap(R"(seq gap: ([0-9]+) messages missed)");
    // These prefixes must stay in step with the wording the transports log. If one is reworded,
    // its subscriptions go uncounted and the reconnect figure drops without any error.
    if (text.starts_with("L2 WS connected, subscribed") || text.starts_with("L2 QUIC: authenticated and subscribed") ||
        text.starts_with("Market depth subscription active")) {
      ++counts_.subscriptions;
    }
    // For the WebSocket and QUIC clients this depends on the debug level that run() sets in the
    // filter. Without those lines the count would stay at zero and the order goal would be met for
    // nothing.
    if (text.find("seq out of order") != std::string_view::npos) ++counts_.out_of_order;
    // The match holds iterators into the message's payload, so it is only valid during this call.
    // The number is copied out with str() before it is converted.
    std::match_results<std::string_view::const_iterator> match;
    if (std::regex_search(text.begin(), text.end(), match, gap)) {
      ++counts_.gap_lines;
      counts_.missed += std::stoull(match[1].str());
    }
    if (message.level >= spdlog::level::err) {
      // Drops the last character, the line end added by the formatter, since the summary adds its
      // own. The size check keeps an empty line from wrapping the unsigned length.
      counts_.errors.emplace_back(line.data(), line.size() > 0 ? line.size() - 1 : 0);
    } else if (message.level == spdlog::level::warn) {
      ++counts_.warnings[kind_of(text)];
    }
  }
  void flush_() override { file_.flush(); }

 private:
  std::ofstream file_;
  Counts counts_;
};

// Measures this process alone. The simulator runs as a process of its own, so its memory is not in
// the figure.
double rss_mb() {
  return bench::rss_mb(::getpid());
}

// User plus system time of all threads of this process since it began, so a run's share is the
// difference between two calls. A timeval of 2 s and 500000 us counts as 2.5.
double cpu_seconds_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint16_t port_after(SimProcess& sim, const std::string& prefix) {
  const auto line = sim.wait_for_line(prefix, 10s);
  if (!line) throw std::runtime_error("the simulator printed no \"" + prefix + "\" line");
  const auto at = line->find(prefix) + prefix.size();
  return static_cast<std::uint16_t>(std::stoi(line->substr(at)));
}

// The simulator with the live market, the faults and the transport's endpoint.
std::vector<std::string> simulator_args(const Settings& settings, config::Transport transport,
                                        const std::string& ca_file) {
  // Port 0 lets the system pick a free port, so the real one has to be read from the simulator
  // afterwards. The fixed seed is the same for every transport.
  std::vector<std::string> args{"--port",        "0",
                                "--rate",        fmt::format("{}", settings.rate),
                                "--faults",      fmt::format("{}", settings.fault_seconds),
                                "--fault-stall", fmt::format("{}", settings.stall_seconds),
                                "--seed",        "7"};
  if (transport == config::Transport::Quic) {
    // The simulator is told to write its CA certificate to ca_file, the same path that run() puts
    // into SSL_CERT_FILE for the client.
    for (const std::string arg : {"--quic-port", "0", "--quic-ca-out"}) args.push_back(arg);
    args.push_back(ca_file);
    args.push_back("--quic-stream-every");
    args.push_back(std::to_string(settings.quic_stream_every));
  }
  if (transport == config::Transport::Direct) {
    args.push_back("--tws-port");
    args.push_back("0");
  }
  return args;
}

// Totals over all the simulator's endpoints, since each has its own "sent" line.
struct SimulatorReport {
  std::uint64_t documents = 0;
  std::uint64_t depth = 0;
  std::map<std::string, std::uint64_t> faults;  // by kind
};

// The simulator's fault lines and its exit count ("depthwarden-sim sent: ENDPOINT N documents, D depth").
SimulatorReport read_simulator(const std::vector<std::string>& lines) {
  // Lines that match neither pattern are skipped. The counts are printed when the simulator exits,
  // so the lines must be collected after it has stopped, or documents and depth stay at zero.
  SimulatorReport report;
  static const std::regex sent(R"(depthwarden-sim sent: \S+ ([0-9]+) documents, ([0-9]+) depth)");
  // The captured group is the word after the connection's "#" mark, which becomes the key of the
  // faults map.
  static const std::regex fault(R"(depthwarden-sim fault: \S+ #\S+ (\S+))");
  std::smatch match;
  for (const auto& line : lines) {
    if (std::regex_search(line, match, sent)) {
      report.documents += std::stoull(match[1]);
      report.depth += std::stoull(match[2]);
    } else if (std::regex_search(line, match, fault)) {
      ++report.faults[match[1]];
    }
  }
  return report;
}

// The longest stretch the feed spent without a connection, and whether it ended connected.
struct Availability {
  // Filled from a poll every 100 ms, so a shorter drop can pass unseen and each length is only as
  // exact as the poll.
  double longest_down_s = 0;
  double down_s = 0;
  bool connected_at_end = false;
  // The -1 means the feed was never seen down, and the polling loop also uses it to record only
  // the first loss.
  double first_down_at_s = -1;  // seconds into the run of the first disconnection
};

std::string goal(bool met) {
  return met ? "met" : "NOT MET";
}

struct Outcome {
  std::string transport;
  double rss_start = 0;
  double rss_minute1 = 0;
  double rss_end = 0;
  double rss_peak = 0;
  double cpu_percent = 0;
  // Depth messages rather than all documents, so that it can be set beside the applied updates.
  std::uint64_t sent = 0;
  std::uint64_t applied = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t ending_faults = 0;
  std::uint64_t out_of_order = 0;
  std::uint64_t missed = 0;
  std::size_t errors = 0;
  bool all_met = false;
};

class SoakRun {
 public:
  // Keeps a reference to the settings, which the caller must keep alive. The folder's name is
  // built from name_, and holds the process id so that two soaks at once do not share files.
  SoakRun(const Settings& settings, config::Transport transport)
      : settings_(settings),
        transport_(transport),
        name_(config::transport_row(transport).protocol),
        folder_(std::filesystem::temp_directory_path() / fmt::format("bench-soak-{}-{}", ::getpid(), name_)) {
    std::filesystem::create_directories(folder_);
  }

  // The order matters: the simulator starts first because its ports go into the client's
  // arguments, the log tally is installed before the feed can log its first subscription, and the
  // figures are read only after the runtime is gone and the simulator has stopped.
  Outcome run() {
    const std::string ca_file = (folder_ / "ca.pem").string();
    const std::string log_file = (folder_ / "depthwarden.log").string();
    SimProcess sim(bench::program_dir() + "/depthwarden-sim", simulator_args(settings_, transport_, ca_file), true);
    auto args = config::Args::defaults();
    args.remote = sim.url("/api/ws/l2");
    args.host = "127.0.0.1";
    // QUIC needs two more things than the WebSocket URL: the UDP port the simulator picked, and
    // its CA certificate. SSL_CERT_FILE is set here, before the feed starts, so the file is in
    // place as a trust source when the client connects.
    if (transport_ == config::Transport::Quic) {
      args.quic_url = fmt::format("quic://127.0.0.1:{}", port_after(sim, "QUIC listening on udp 127.0.0.1:"));
      ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    }
    if (transport_ == config::Transport::Direct) args.port = port_after(sim, "TWS API on 127.0.0.1:");

    // Shared between the logger, which writes to it from any thread, and this function, which
    // reads the counts each minute and at the end.
    auto tally = std::make_shared<LogTally>(log_file);
    depthwarden::log::Filter filter;
    filter.add({"depthwarden", spdlog::level::info});
    filter.add({"depthwarden::ws_client", spdlog::level::debug});  // the out-of-order lines
    filter.add({"depthwarden::quic_client", spdlog::level::debug});
    depthwarden::log::install(tally, filter);

    std::cout << fmt::format(
                     "\n== {}: {:g} min, live market {:g} documents/s, a fault every {:g} s (stall {:g} s){} ==",
                     name_, settings_.minutes, settings_.rate, settings_.fault_seconds, settings_.stall_seconds,
                     transport_ == config::Transport::Quic
                         ? fmt::format(", every {}th document by stream", settings_.quic_stream_every)
                         : "")
              << std::endl;

    // One reading per whole minute. It stays empty for a run shorter than a minute, which report()
    // and judge() both allow for.
    std::vector<double> minute_rss;
    Availability availability;
    // Declared outside the runtime's block because report() still reads the book and the failure
    // text after the runtime has been destroyed.
    feed::SymbolRunState cells = feed::make_run_state(k_symbol, args.depth, {});
    double wall = 0;
    double cpu = 0;
    double rss_start = 0;
    double rss_peak = 0;
    {
      depthwarden::runtime::Runtime runtime;
      auto [shutdown, shutdown_receiver] = depthwarden::async::make_watch(false);
      const auto strand = depthwarden::async::new_strand(runtime.executor());
      auto started = depthwarden::transports::binding(transport_).start(strand, k_symbol, args, shutdown_receiver);
      // The feed's own connected flag, failure text and retries replace the ones made with the
      // cells, and this happens before the forwarders are given the cells. A transport without a
      // failure cell leaves the existing one in place, so feed_failure can still be read.
      cells.connected = std::move(started.connected);
      if (started.failure) cells.feed_failure = std::move(started.failure);
      cells.feed_retries = started.retries;
      depthwarden::forwarding::start_feed_forwarders(strand, std::move(started.receivers), cells);

      // Memory and CPU are first read after the feed has started, so the cost of setting it up is
      // not charged to the run.
      rss_start = rss_mb();
      const double cpu_start = cpu_seconds_used();
      const auto start = Clock::now();
      // Minutes may be a fraction: 0.5 gives an end 30 s after the start.
      const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(settings_.minutes * 60));
      std::cout << fmt::format("RSS at start: {:.1f} MB", rss_start) << std::endl;
      auto next_minute = start + 60s;
      // Holds the start of the outage in progress and is empty while the feed is up, so each
      // outage is opened and closed once. If the first poll finds no connection yet, the rest of
      // that wait counts as an outage too.
      std::optional<Clock::time_point> down_since;
      while (Clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        const auto now = Clock::now();
        rss_peak = std::max(rss_peak, rss_mb());
        const bool up = cells.connected->load();
        if (!up && !down_since) {
          down_since = now;
          if (availability.first_down_at_s < 0)
            availability.first_down_at_s = std::chrono::duration<double>(now - start).count();
        }
        if (up && down_since) {
          close_outage(availability, now - *down_since);
          down_since.reset();
        }
        if (now >= next_minute) {
          minute_rss.push_back(rss_mb());
          const auto counts = tally->counts();
          std::cout << fmt::format("  minute {:>2}: RSS {:.1f} MB, applied {}, subscriptions {}, errors {}, load {}",
                                   minute_rss.size(), minute_rss.back(), applied(cells), counts.subscriptions,
                                   counts.errors.size(), bench::load_average())
                    << std::endl;
          // Steps from the planned time and not from now, so the lateness of each poll does not
          // add up over a long run.
          next_minute += 60s;
        }
      }
      wall = std::chrono::duration<double>(Clock::now() - start).count();
      cpu = cpu_seconds_used() - cpu_start;
      // An outage still open when the time is up is closed here, or it would be missing from both
      // the total and the longest. For the direct feed, which is expected to stay down, this is
      // the usual case.
      if (down_since) close_outage(availability, Clock::now() - *down_since);
      // Must be read before the shutdown below, which ends the connection itself.
      availability.connected_at_end = cells.connected->load();
      shutdown.set(true);
      std::this_thread::sleep_for(500ms);  // the feed closes its connection and ends
    }
    // Taken after the block has destroyed the runtime, so it shows what the process still holds
    // once the feed is gone.
    const double rss_end = rss_mb();
    // Stopping comes before reading the lines, because the simulator prints its sent counts on
    // exit.
    sim.stop();
    const auto simulator = read_simulator(sim.lines());
    return report(tally->counts(), simulator, availability, minute_rss, rss_start, rss_end, rss_peak, wall, cpu,
                  cells, log_file);
  }

 private:
  static void close_outage(Availability& availability, Clock::duration length) {
    const double seconds = std::chrono::duration<double>(length).count();
    availability.down_s += seconds;
    availability.longest_down_s = std::max(availability.longest_down_s, seconds);
  }

  // Goes through the book's lock because the forwarders may be updating the book while the minute
  // line is printed.
  static std::uint64_t applied(const feed::SymbolRunState& cells) { return cells.book->lock()->update_count; }

  // Fills the outcome and prints the transport's figures as it goes. judge() comes last since it
  // relies on the reconnects and ending faults set here.
  Outcome report(const LogTally::Counts& counts, const SimulatorReport& simulator, const Availability& availability,
                 const std::vector<double>& minute_rss, double rss_start, double rss_end, double rss_peak,
                 double wall, double cpu, const feed::SymbolRunState& cells, const std::string& log_file) {
    Outcome outcome;
    outcome.transport = name_;
    outcome.rss_start = rss_start;
    // Without a whole minute the start reading stands in as the baseline.
    outcome.rss_minute1 = minute_rss.empty() ? rss_start : minute_rss.front();
    outcome.rss_end = rss_end;
    outcome.rss_peak = rss_peak;
    // 100 means one core fully used, so several busy threads can exceed it. For example 30 s of
    // CPU time over 600 s of wall time is 5 %.
    outcome.cpu_percent = wall > 0 ? 100 * cpu / wall : 0;
    outcome.sent = simulator.depth;
    outcome.applied = applied(cells);
    // The first subscription is no reconnect. The check keeps a run that never subscribed at 0
    // instead of wrapping the unsigned count.
    outcome.reconnects = counts.subscriptions > 0 ? counts.subscriptions - 1 : 0;
    outcome.out_of_order = counts.out_of_order;
    outcome.missed = counts.missed;
    outcome.errors = counts.errors.size();

    std::string rss_line = fmt::format("RSS MB: start {:.1f}", rss_start);
    for (std::size_t i = 0; i < minute_rss.size(); ++i) rss_line += fmt::format(" | {}: {:.1f}", i + 1, minute_rss[i]);
    rss_line += fmt::format(" | end {:.1f} (peak {:.1f})", rss_end, rss_peak);
    std::cout << rss_line << '\n';
    // Growth after the first minute: the end and the highest minute against minute 1.
    double highest_later = outcome.rss_minute1;
    // Starts at index 1 because minute 1 is the baseline. Readings of 40, 43 and 42 MB with an end
    // of 41 give a highest of 43 and a growth of 3. Growth cannot be negative, and the 100 ms peak
    // is printed but not judged.
    for (std::size_t i = 1; i < minute_rss.size(); ++i) highest_later = std::max(highest_later, minute_rss[i]);
    highest_later = std::max(highest_later, rss_end);
    const double growth = highest_later - outcome.rss_minute1;
    std::cout << fmt::format("CPU: {:.1f} % of a core (user+sys {:.1f} s over {:.1f} s wall)\n", outcome.cpu_percent,
                             cpu, wall);
    std::cout << fmt::format(
        "documents sent by the simulator: {} ({} depth{}); depth updates applied: {} ({:.2f} % of the depth sent{})\n",
        simulator.documents, simulator.depth, transport_ == config::Transport::Direct ? " messages" : "",
        outcome.applied,
        simulator.depth > 0 ? 100.0 * static_cast<double>(outcome.applied) / static_cast<double>(simulator.depth) : 0,
        transport_ == config::Transport::Direct
            ? "; a TWS row insert or delete shifts the rows below it, each shift one update, and every depth "
              "reset resends the book"
            : "; each connection's snapshot rows count too");
    std::string faults = "faults:";
    std::uint64_t total_faults = 0;
    for (const auto& [kind, count] : simulator.faults) {
      faults += fmt::format(" {} {}", kind, count);
      total_faults += count;
    }
    // Over QUIC garbage is the client's to ignore: the connection goes on, so it is no reconnect.
    const std::uint64_t garbage = simulator.faults.count("garbage") ? simulator.faults.at("garbage") : 0;
    // With 20 faults of which 3 are garbage, 17 count as ending a connection over QUIC and all 20
    // over the other transports. This number sets both the reconnects expected and the ERROR lines
    // allowed.
    outcome.ending_faults = transport_ == config::Transport::Quic ? total_faults - garbage : total_faults;
    std::cout << faults << fmt::format(" (total {}, ending a connection {})\n", total_faults, outcome.ending_faults);
    std::cout << fmt::format(
        "subscriptions: {} (reconnects {}); time without a connection: {:.1f} s in all, longest {:.1f} s; "
        "connected at the end: {}\n",
        counts.subscriptions, outcome.reconnects, availability.down_s, availability.longest_down_s,
        availability.connected_at_end ? "yes" : "no");
    std::cout << fmt::format("sequence check: {} gap warnings ({} documents missed), {} documents out of order\n",
                             counts.gap_lines, counts.missed, counts.out_of_order);
    if (transport_ == config::Transport::Direct) {
      std::cout << fmt::format("direct feed: first lost its depth at {:.1f} s; the screen's reason: \"{}\"\n",
                               availability.first_down_at_s, cells.feed_failure->get());
    }
    print_log_summary(counts, log_file);
    outcome.all_met = judge(counts, availability, outcome, growth, !minute_rss.empty(), cells);
    std::cout << std::flush;
    return outcome;
  }

  static void print_log_summary(const LogTally::Counts& counts, const std::string& log_file) {
    std::cout << "warnings by kind:\n";
    for (const auto& [kind, count] : counts.warnings) std::cout << fmt::format("  {:>7} {}\n", count, kind);
    std::cout << fmt::format("ERROR lines: {}\n", counts.errors.size());
    for (std::size_t i = 0; i < counts.errors.size() && i < k_error_lines_shown; ++i)
      std::cout << "  " << counts.errors[i] << '\n';
    // With 230 errors, 200 are printed and this line reports 30 more.
    if (counts.errors.size() > k_error_lines_shown)
      std::cout << fmt::format("  ... {} more in {}\n", counts.errors.size() - k_error_lines_shown, log_file);
    std::cout << "log: " << log_file << '\n';
  }

  // Prints each goal with its figure and whether it was met; true when all were.
  bool judge(const LogTally::Counts& counts, const Availability& availability, const Outcome& outcome, double growth,
             bool whole_minutes, const feed::SymbolRunState& cells) const {
    // A run shorter than a minute has no baseline after warm-up, so its growth is printed but
    // cannot miss the goal.
    const bool rss_met = !whole_minutes || growth <= k_rss_growth_goal_mb;
    const bool order_met = counts.out_of_order == 0;
    // At most one ERROR line for each fault (a clean close, and garbage over QUIC, should cause none).
    const bool errors_met = counts.errors.size() <= outcome.ending_faults;
    bool reconnect_met = true;
    std::string reconnect_goal;
    // The goal is reversed for the direct feed: being connected at the end, having no failure text
    // or subscribing a second time each miss it. The run must therefore be long enough for a fault
    // to end the streams.
    if (transport_ == config::Transport::Direct) {
      // The program's default: no reconnection; the streams end and say why.
      reconnect_met = !availability.connected_at_end && !cells.feed_failure->get().empty() &&
                      outcome.reconnects == 0;
      reconnect_goal = "the streams end and stay ended, with a reason on the screen (no reconnection by default)";
    } else {
      // Every connection a fault ended came back: one subscription per fault (the last may still be
      // reconnecting when the run ends), and no outage longer than a stall plus the reconnect delay.
      const double outage_limit = settings_.stall_seconds + 10;
      // With 20 ending faults at least 19 reconnects are needed, and the default stall of 10 s
      // allows outages up to 20 s. The 1 is added on the left because the counts are unsigned and
      // 0 faults minus 1 would wrap.
      reconnect_met = outcome.reconnects + 1 >= outcome.ending_faults && availability.longest_down_s <= outage_limit;
      reconnect_goal = fmt::format("every reconnect comes back (reconnects >= faults - 1, no outage over {:g} s)",
                                   outage_limit);
    }
    std::cout << fmt::format("goal RSS growth after minute 1 <= {:g} MB: +{:.1f} MB, {}\n", k_rss_growth_goal_mb, growth,
                             goal(rss_met));
    std::cout << fmt::format("goal {}: {}\n", reconnect_goal, goal(reconnect_met));
    std::cout << fmt::format("goal nothing applied out of order: {} out of order, {}\n", counts.out_of_order,
                             goal(order_met));
    std::cout << fmt::format("goal no ERROR beyond one per fault: {} ERROR lines for {} faults, {}\n",
                             counts.errors.size(), outcome.ending_faults, goal(errors_met));
    return rss_met && reconnect_met && order_met && errors_met;
  }

  const Settings& settings_;
  config::Transport transport_;
  // Must stay declared before folder_, since members are initialised in this order and the
  // folder's name uses it.
  std::string name_;
  std::filesystem::path folder_;
};

// Ends the process with status 2 and does not return, so parse() can call it without handling what
// follows.
void usage() {
  std::cerr << "usage: bench-soak [--minutes N] [--transport ws|quic|direct|all] [--rate DOCS] [--faults SECONDS] "
               "[--stall SECONDS] [--quic-stream-every N]\n";
  std::exit(2);
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Every option takes a value, so an option left alone at the end of the line, whatever its
    // name, prints the usage.
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (option == "--minutes") {
      settings.minutes = std::stod(value);
    } else if (option == "--rate") {
      settings.rate = std::stod(value);
    } else if (option == "--faults") {
      settings.fault_seconds = std::stod(value);
    } else if (option == "--stall") {
      settings.stall_seconds = std::stod(value);
    } else if (option == "--quic-stream-every") {
      settings.quic_stream_every = std::stoi(value);
    } else if (option == "--transport") {
      // "all" leaves the list as it stands, which by default holds all three transports.
      if (value == "all") continue;
      const auto row = std::find_if(config::k_transports.begin(), config::k_transports.end(),
                                    [&](const auto& r) { return r.protocol == value; });
      if (row == config::k_transports.end()) usage();
      // Replaces the whole list, so a later --transport wins over an earlier one instead of adding
      // to it.
      settings.transports = {row->transport};
    } else {
      usage();
    }
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  std::vector<Outcome> outcomes;
  for (const auto transport : settings.transports) {
    // The transports run one after another, each with its own simulator. An exception in one ends
    // the program with status 1, so the remaining transports are not run and the table is not
    // printed.
    try {
      outcomes.push_back(SoakRun(settings, transport).run());
    } catch (const std::exception& error) {
      std::cout << "soak of " << config::transport_row(transport).protocol << " failed: " << error.what() << '\n';
      return 1;
    }
  }
  std::cout << "\n| transport | RSS start | RSS min 1 | RSS end | peak | CPU % | depth sent | applied | reconnects | "
               "ending faults | missed | out of order | ERROR lines | goals |\n"
               "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  bool all_met = true;
  for (const auto& o : outcomes) {
    std::cout << fmt::format("| {} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {} | {} | {} | {} | {} | {} | {} | {} |\n",
                             o.transport, o.rss_start, o.rss_minute1, o.rss_end, o.rss_peak, o.cpu_percent, o.sent,
                             o.applied, o.reconnects, o.ending_faults, o.missed, o.out_of_order, o.errors,
                             o.all_met ? "met" : "NOT MET");
    all_met = all_met && o.all_met;
  }
  // A missed goal shows only in the text: the status is 0 once each soak has run to its end, so a
  // script has to read this last line.
  std::cout << (all_met ? "every goal met\n" : "some goal NOT MET\n") << std::flush;
  return 0;
}
