#pragma once
// What the broker tests share: a multi-threaded runtime, a way to run a coroutine on it and wait, a
// capture of the log lines, and the simulator playing a TWS.

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../support/sim_process.hpp"
#include "log/log.hpp"

namespace depthwarden::testing {

// Two worker threads, one more than the program runs: the tests also exercise the thread-safety the
// connection promises.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine on the runtime and waits for its result. A failure comes back as a
  // std::runtime_error with the same text (and a nested cause's text nested the same way), made on this
  // thread: an exception object shared with a worker through a future is freed by whichever thread lets
  // go last, behind a reference count that ThreadSanitizer cannot see in the uninstrumented C++ library.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto future = boost::asio::co_spawn(io_, outcome_of(std::move(task)), boost::asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready)
      throw std::runtime_error("coroutine timed out");
    Outcome<T> outcome = future.get();
    if (outcome.error && outcome.cause) {
      try {
        throw std::runtime_error(*outcome.cause);
      } catch (const std::runtime_error&) {
        std::throw_with_nested(std::runtime_error(*outcome.error));
      }
    }
    if (outcome.error) throw std::runtime_error(*outcome.error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
  }

 private:
  template <class T>
  struct Outcome {
    std::optional<T> value;
    std::optional<std::string> error;
    std::optional<std::string> cause;
  };
  template <class T>
  requires std::is_void_v<T>
  struct Outcome<T> {
    std::optional<std::string> error;
    std::optional<std::string> cause;
  };

  template <class T>
  static boost::asio::awaitable<Outcome<T>> outcome_of(boost::asio::awaitable<T> task) {
    Outcome<T> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        outcome.value.emplace(co_await std::move(task));
      }
    } catch (const std::exception& error) {
      outcome.error = error.what();
      try {
        std::rethrow_if_nested(error);
      } catch (const std::exception& cause) {
        outcome.cause = cause.what();
      }
    }
    co_return outcome;
  }

  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::shared_ptr<LogLines> install() {
    auto sink = std::make_shared<LogLines>();
    log::Filter filter;
    filter.add({"depthwarden", spdlog::level::debug});
    log::install(sink, std::move(filter));
    return sink;
  }

  // "level text" of every line so far, e.g. "warn Client ID 1100 in use, trying 1101".
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> lines_of(const std::string& target) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (targets_[i] == target) out.push_back(lines_[i]);
    }
    return out;
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string level =
        msg.level == spdlog::level::warn ? "warn" : spdlog::level::to_string_view(msg.level).data();
    lines_.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
    targets_.emplace_back(msg.logger_name.data(), msg.logger_name.size());
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> targets_;
  std::condition_variable_any changed_;
};

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The simulator with its TWS endpoint (events on) and the port that endpoint listens on.
struct TwsSim {
  explicit TwsSim(std::vector<std::string> extra) : process(with_tws(std::move(extra))) {
    const auto line = process.wait_for_line("TWS API on 127.0.0.1:", std::chrono::seconds(10));
    if (!line) throw std::runtime_error("no TWS endpoint");
    port = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  static std::vector<std::string> with_tws(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--tws-port", "0", "--port", "0", "--events"});
    return extra;
  }
  SimProcess process;
  std::uint16_t port = 0;
};

}  // namespace depthwarden::testing
