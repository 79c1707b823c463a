#pragma once
// Runs depthwarden-sim as a child process for tests and benchmarks: waits for its "listening on" line,
// collects its standard output line by line, and stops it (SIGTERM) when the test is done. The child gets
// SIGKILL if the test process dies, so no simulator outlives a crashed test.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace depthwarden::testing {

class SimProcess {
 public:
  using Clock = std::chrono::steady_clock;

#ifdef DEPTHWARDEN_SIM_PROGRAM
  // The simulator the tests talk to (this build's, or the one the build was pointed at), started
  // with these arguments.
  explicit SimProcess(const std::vector<std::string>& args, bool wait_for_port = true)
      : SimProcess(DEPTHWARDEN_SIM_PROGRAM, args, wait_for_port) {}
#endif

  // Starts `program` with these arguments. Unless told not to, waits for the port it reports, and
  // throws when none comes within 10 s (the exception text holds what it printed).
  SimProcess(const std::string& program, const std::vector<std::string>& args, bool wait_for_port) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Everything the child needs is made before fork: only async-signal-safe calls follow it.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) exec_child(program.c_str(), argv.data(), out[1], parent);
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    if (!wait_for_port) return;
    const auto line = wait_for_line("listening on 127.0.0.1:", std::chrono::seconds(10));
    if (!line) {
      stop();
      throw std::runtime_error("depthwarden-sim did not start; output: " + joined_output());
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() {
    stop();
  }

  std::uint16_t port() const {
    return port_;
  }
  std::string url(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The first output line (from the start) that contains `text`, waiting up to `timeout` for it.
  std::optional<std::string> wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for_lines(text, 1, timeout);
  }

  // The `count`-th output line that contains `text`.
  std::optional<std::string> wait_for_lines(const std::string& text, std::size_t count,
                                            std::chrono::milliseconds timeout) {
    const auto found = wait_for_timed_line(text, count, timeout);
    if (!found) return std::nullopt;
    return found->second;
  }

  // As wait_for_lines, with the time the line arrived.
  std::optional<std::pair<Clock::time_point, std::string>> wait_for_timed_line(
      const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::pair<Clock::time_point, std::string>> found;
    changed_.wait_for(lock, timeout, [&] {
      std::size_t seen = 0;
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos && ++seen == count) {
          found.emplace(arrivals_[i], lines_[i]);
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Waits for the process to end by itself (up to `timeout`) and returns its exit status.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }

  // SIGKILL: the simulator ends without a word to its clients, as a crashed relay does.
  int kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }

  // SIGTERM, then the exit status (SIGKILL after 5 s).
  int stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    if (reader_.joinable()) reader_.join();
    return exit_status_;
  }

  std::string joined_output() const {
    std::string all;
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }

 private:
  [[noreturn]] static void exec_child(const char* program, char** argv, int out, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execv(program, argv);
    _exit(127);
  }

  void read_lines(int fd) {
    std::string pending;
    char chunk[4096];
    while (true) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        lines_.push_back(pending.substr(0, end));
        arrivals_.push_back(now);
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) {
      lines_.push_back(pending);
      arrivals_.push_back(Clock::now());
    }
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> arrivals_;
  bool ended_ = false;
};

}  // namespace depthwarden::testing
