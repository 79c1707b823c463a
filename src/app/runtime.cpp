#include "app/runtime.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace depthwarden::runtime {

Runtime::Runtime(unsigned workers)
    : io_(static_cast<int>(workers == 0 ? 1 : workers)), work_(io_.get_executor()) {
  try {
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) {
      threads_.emplace_back([this] {
        io_.run();
        ++idle_workers_;
      });
    }
  } catch (...) {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::throw_with_nested(std::runtime_error("Failed building the Runtime"));
  }
}

Runtime::~Runtime() {
  // Tasks of finished runs get a moment to wind down (the broker's release line, close frames), but the
  // program never waits on the network: whatever is still running then is stopped.
  work_.reset();
  const auto deadline = std::chrono::steady_clock::now() + k_wind_down;
  while (idle_workers_.load() < threads_.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace depthwarden::runtime
