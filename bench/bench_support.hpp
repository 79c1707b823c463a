#pragma once
// What the end-to-end benchmarks share: shell commands, a process's or a thread's CPU and context
// switches from /proc, syscall counts from `perf stat`, the real program in a tmux server of its own,
// and the "Updates: N" figure of its status line.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "shell.hpp"

namespace depthwarden::bench {

using testing::command_output;

// The folder of the running program: the benchmarks find the build's other programs there.
inline std::string program_dir() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// /proc/<pid> of a process, or /proc/self/task/<tid> of one of this process's threads.
inline std::string process_path(pid_t pid) {
  return "/proc/" + std::to_string(pid);
}
inline std::string own_thread_path(pid_t tid) {
  return "/proc/self/task/" + std::to_string(tid);
}

// User plus system CPU time so far, of all threads of a process or of one thread.
inline double cpu_seconds(const std::string& proc_path) {
  std::ifstream stat(proc_path + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Time on a CPU so far, to the nanosecond, of one thread (its schedstat); the tick-counted user plus
// system time where the kernel keeps no schedstat. Ticks are too coarse for the 1-2 % of a core a paced
// feed costs.
inline double task_run_seconds(const std::string& task_path) {
  std::ifstream schedstat(task_path + "/schedstat");
  double nanoseconds = 0;
  if (!(schedstat >> nanoseconds)) return cpu_seconds(task_path);
  return nanoseconds / 1e9;
}

// The same, summed over every thread a process has now.
inline double process_run_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(process_path(pid) + "/task", ec))
    total += task_run_seconds(task.path().string());
  return total;
}

// Voluntary plus involuntary context switches of one task's status file.
inline std::uint64_t task_context_switches(const std::string& task_path) {
  std::ifstream status(task_path + "/status");
  std::uint64_t total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

// Context switches of every thread a process has now (a process's own status holds only its main thread's).
inline std::uint64_t process_context_switches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(process_path(pid) + "/task", ec))
    total += task_context_switches(task.path().string());
  return total;
}

// Voluntary context switches (the thread slept: its wake-ups) of every thread a process has now.
inline std::uint64_t process_voluntary_switches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(process_path(pid) + "/task", ec)) {
    std::ifstream status(task.path().string() + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// A figure of /proc/PID/status in kB ("VmHWM:", "VmRSS:"), as MB.
inline double status_mb(pid_t pid, const std::string& key) {
  std::ifstream status(process_path(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

inline double peak_rss_mb(pid_t pid) {
  return status_mb(pid, "VmHWM:");
}
inline double rss_mb(pid_t pid) {
  return status_mb(pid, "VmRSS:");
}

// The load average over the last minute, to print beside every figure.
inline std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one;
  std::string five;
  loadavg >> one >> five;
  return one + " " + five;
}

// Syscalls a process (`-p PID`) or a thread (`-t TID`) makes over `seconds`, counted by the kernel's
// syscall tracepoint through `perf stat`; nothing when perf cannot count it here.
inline std::optional<std::uint64_t> perf_syscalls(const std::string& target, double seconds) {
  const std::string out = command_output("perf stat -x, -e raw_syscalls:sys_enter " + target + " -- sleep " +
                                         std::to_string(seconds) + " 2>&1 >/dev/null");
  static const std::regex pattern("^([0-9]+),[^\\n]*raw_syscalls:sys_enter");
  std::smatch match;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, pattern)) return std::stoull(match[1]);
  }
  return std::nullopt;
}

inline std::optional<std::uint64_t> updates_on_screen(const std::string& screen) {
  static const std::regex pattern("Updates: ([0-9]+)");
  std::smatch match;
  if (!std::regex_search(screen, match, pattern)) return std::nullopt;
  return std::stoull(match[1]);
}

// A control-mode client of a tmux server (`tmux -C attach`, without the pane's output): a command is a
// line written to it and its reply is read back, so looking at a screen many times a second costs no new
// process each time (a `tmux capture-pane` process costs about 14 ms of CPU, which on a small machine
// competes with the program being measured).
class TmuxControl {
 public:
  // `tmux` is the command that reaches the server ("tmux -L NAME").
  TmuxControl(const std::string& tmux, const std::string& session) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    const std::string command = "exec " + tmux + " -C attach -t " + session + " -f no-output,read-only";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ends[1], 0);
      ::dup2(ends[1], 1);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    fd_ = ends[0];
    if (pid_ < 0) close();
  }
  TmuxControl(const TmuxControl&) = delete;
  TmuxControl& operator=(const TmuxControl&) = delete;
  ~TmuxControl() { close(); }

  // The reply to one command; nothing when the client is gone, the command failed or no reply came
  // within 5 s. After a failure the client is closed, so a late reply is never taken for a later one.
  std::optional<std::string> command(const std::string& line) {
    auto reply = exchange(line + "\n");
    if (!reply) close();
    return reply;
  }

 private:
  // Replies to this client's commands are framed by "%begin TIME NUMBER 1" and "%end ..." (or
  // "%error ..."); anything else outside such a frame is a notification or the attach's own reply.
  std::optional<std::string> exchange(const std::string& sent) {
    if (fd_ < 0 || ::send(fd_, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
      return std::nullopt;
    }
    std::string reply;
    bool inside = false;
    for (;;) {
      const auto next = read_line();
      if (!next) return std::nullopt;
      const std::string& text = *next;
      if (!inside) {
        inside =
            text.rfind("%begin ", 0) == 0 && text.size() >= 2 && text.compare(text.size() - 2, 2, " 1") == 0;
      } else if (text.rfind("%end ", 0) == 0) {
        return reply;
      } else if (text.rfind("%error ", 0) == 0) {
        return std::nullopt;
      } else {
        reply += text;
        reply += '\n';
      }
    }
  }

  std::optional<std::string> read_line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) return std::nullopt;
      char chunk[16384];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);  // end of input: the client detaches and exits
    fd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// A program in a tmux server of its own (its own socket), one session of a fixed size; `exec` makes the
// pane's process the program itself, so pid() is the program's. The server ends with the object.
class TmuxProgram {
 public:
  TmuxProgram(const std::string& name, const std::string& shell_command, int columns = 160, int rows = 50)
      : tmux_("tmux -L " + name + "-" + std::to_string(::getpid())) {
    const std::string start = tmux_ + " -f /dev/null new-session -d -x " + std::to_string(columns) + " -y " +
                              std::to_string(rows) + " -s bench '" + shell_command + "'";
    if (std::system(start.c_str()) != 0) return;
    const std::string pid = command_output(tmux_ + " display -p -t bench '#{pane_pid}'");
    if (!pid.empty()) pid_ = std::stoi(pid);
  }
  TmuxProgram(const TmuxProgram&) = delete;
  TmuxProgram& operator=(const TmuxProgram&) = delete;
  ~TmuxProgram() {
    control_.reset();
    if (pid_ > 0) {
      command_output(tmux_ + " send-keys -t bench q");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    command_output(tmux_ + " kill-server 2>/dev/null");
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Types `keys` (tmux send-keys words) into the program.
  void keys(const std::string& keys) const { command_output(tmux_ + " send-keys -t bench " + keys); }
  // The pane's text, through a control client kept for the purpose (a new tmux process if that fails).
  std::string screen() const {
    if (!control_) control_ = std::make_unique<TmuxControl>(tmux_, "bench");
    if (auto text = control_->command("capture-pane -p -t bench")) return *text;
    return command_output(tmux_ + " capture-pane -p -t bench");
  }
  // Sends `q` and waits until the program has exited (it finishes its files first); false on time-out.
  bool quit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    if (pid_ <= 0) return true;
    command_output(tmux_ + " send-keys -t bench q");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::filesystem::exists(process_path(pid_))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return true;
  }

 private:
  std::string tmux_;
  pid_t pid_ = -1;
  mutable std::unique_ptr<TmuxControl> control_;
};

// The command line that runs depthwarden-tui on `symbol` against a relay and LULD feed at `port`, with a
// home folder (settings) and a log of its own.
inline std::string viewer_command(const std::string& bin_dir, const std::string& home,
                                  const std::string& symbol, std::uint16_t port) {
  const std::string base = "ws://127.0.0.1:" + std::to_string(port);
  return "exec env HOME=" + home + " TERM=tmux-256color " + bin_dir + "/depthwarden-tui " + symbol +
         " --remote " + base + "/api/ws/l2 --luld-ws-url " + base + "/api/ws/luld --log-file " + home +
         "/depthwarden-tui.log";
}

}  // namespace depthwarden::bench
