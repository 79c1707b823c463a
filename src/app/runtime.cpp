#include "app/runtime.hpp"

#include <exception>
#include <stdexcept>

namespace depthwarden::runtime {

Runtime::Runtime(unsigned workers)
    : io_(static_cast<int>(workers == 0 ? 1 : workers)), work_(io_.get_executor()) {
  try {
    for (unsigned i = 0; i < (workers == 0 ? 1 : workers); ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (...) {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    std::throw_with_nested(std::runtime_error("Failed building the Runtime"));
  }
}

Runtime::~Runtime() {
  // Tasks of finished runs may still be winding down; stop the loop rather than wait on the network.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace depthwarden::runtime
