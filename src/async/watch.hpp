#pragma once
// A latest-value signal (one sender, any number of receivers), used as the shutdown signal of a run.
//
// State: mutex + value + version. Each receiver remembers the version it saw last. changed() looks at the
// version first and returns at once when there is news; otherwise it parks on a steady_timer set to
// time_point::max() that set() (or the sender's destruction) cancels. Every operation on a parked timer
// (the wait's start, the cancel, the unregistering before it is destroyed) happens under the signal's
// mutex, so a set() racing with a receiver that is about to park is never lost. The wait honours
// per-operation cancellation, so it can be raced with `||` against a read or a sleep.
//
// Thread-safe.

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace depthwarden::async {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<boost::asio::steady_timer*> parked;

  void wake_all_locked() {
    for (auto* timer : parked) timer->cancel();
    parked.clear();
  }
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  // The current value (does not mark it seen).
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // True when a value was set since this receiver last saw one.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // True when the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits for a value newer than the last one seen and marks it seen (true), or for the sender's end
  // (false). Returns at once when there is already news. Cancellable: throws operation_aborted.
  boost::asio::awaitable<bool> changed() {
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->closed) co_return false;
      }
      boost::asio::steady_timer timer(executor, boost::asio::steady_timer::time_point::max());
      Parking parking{state_.get(), &timer};
      auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
      co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          [&parking, seen = seen_](auto handler) { parking.park(seen, std::move(handler)); }, token);
      // Woken by set()/close, or cancelled from outside: only the latter ends the wait with an error.
      auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
      if (cancel_state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

 private:
  // Registers the timer for wake-up while it waits, and unregisters it before it is destroyed.
  struct Parking {
    detail::WatchState<T>* state;
    boost::asio::steady_timer* timer;

    template <class Handler>
    void park(std::uint64_t seen, Handler handler) {
      std::lock_guard lock(state->mutex);
      if (state->version != seen || state->closed) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(executor, boost::asio::append(std::move(handler), boost::system::error_code{}));
        return;
      }
      timer->async_wait(std::move(handler));
      state->parked.push_back(timer);
    }

    ~Parking() {
      std::lock_guard lock(state->mutex);
      auto& parked = state->parked;
      parked.erase(std::remove(parked.begin(), parked.end(), timer), parked.end());
    }
  };

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Publishes a value and wakes every waiting receiver.
  void set(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all_locked();
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

  // Receivers see the end once they have seen the last value. Idempotent.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->wake_all_locked();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace depthwarden::async
