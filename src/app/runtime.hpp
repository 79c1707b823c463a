#pragma once
// The asynchronous runtime: one io_context run by its worker threads (one by default). The main thread
// stays free for the runner and the synchronous UI loop.
//
// One worker is the right number for this program: a symbol run's feed and forwarders share one strand,
// so they never run in parallel anyway, and every further worker only adds thread hand-overs (a futex
// wake and a context switch whenever a handler is queued while another worker sleeps) to each network
// read: at a paced feed that was most of the program's CPU.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace depthwarden::runtime {

class Runtime {
 public:
  // Throws (with the cause nested) when the worker threads cannot be started.
  explicit Runtime(unsigned workers = 1);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  // How long the destructor lets running tasks finish before it stops them.
  static constexpr std::chrono::milliseconds k_wind_down{300};

  boost::asio::io_context io_;
  std::atomic<std::size_t> idle_workers_{0};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace depthwarden::runtime
