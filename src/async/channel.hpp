#pragma once
// A bounded multi-producer, single-consumer channel for Asio coroutines (mutex + ring buffer).
//
// - send waits while the buffer is full and keeps FIFO order among waiting sends; it returns false (and
//   drops the value) once the receiving side is gone.
// - Closing the sending side (close() or destroying the Sender) lets the receiver drain what is buffered
//   (and what waiting sends still hold), after which receive yields the end (nullopt).
// - A waiting send or receive is completed by posting its handler to the handler's own executor, never
//   inline; it honours per-operation cancellation (for example as the loser of `||`): a cancelled
//   send throws operation_aborted and drops its value, a cancelled receive throws operation_aborted and
//   takes nothing. Either way the channel stays fully usable.
// - When there is room (send) or an item (receive), neither suspends nor allocates.
//
// Thread-safe: Sender and Receiver may be used from any threads; the Sender end may be shared by
// reference among several producer coroutines.
//
// g++ 12 pitfall: an aggregate temporary with non-trivial members written inside a co_await expression,
// as in `co_await tx.send(Record{text, ...})`, is destroyed twice (heap corruption). Build the record in
// a named local first and send std::move(record); a temporary returned by a function is fine. The same
// holds for lambdas with non-trivial captures: the initiations below capture a raw pointer (the state
// outlives the call, and a parked wait lives inside the state).

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace depthwarden::async {

namespace detail {

// A parked completion handler, type-erased and move-only. Completing it posts the handler to its own
// executor with the given arguments (never runs it inline).
template <class... Args>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  void post(Args... args) {
    auto impl = std::move(impl_);
    impl->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args... args) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post(Args... args) override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, boost::asio::append(std::move(handler), std::move(args)...));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  using SendHandler = Completion<boost::system::error_code, bool>;
  using ReceiveHandler = Completion<boost::system::error_code>;

  explicit ChannelState(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), items_(new std::optional<T>[capacity_]) {}

  // Fast path of send: true when the value went into the buffer (value moved from), false when the
  // caller must wait (value untouched). Sets `refused` when the value can never be delivered.
  bool try_push(T& value, bool& refused) {
    return try_push_made([&value] { return std::move(value); }, refused);
  }

  // The same for the value `make()` returns: made (under the lock) only when it can go in.
  template <class Make>
  bool try_push_made(Make&& make, bool& refused) {
    std::lock_guard lock(mutex_);
    refused = receiver_gone_ || closed_;
    if (refused) return false;
    if (!send_waiters_.empty() || count_ == capacity_) return false;
    push_locked(make());
    ++accepted_;
    return true;
  }

  // Fast path of a batch: moves items[from...] into the buffer while there is room, under one lock (so a
  // waiting receiver is woken once). Returns how many went in; sets `refused` as try_push does.
  std::size_t try_push_many(std::vector<T>& items, std::size_t from, bool& refused) {
    std::lock_guard lock(mutex_);
    refused = receiver_gone_ || closed_;
    if (refused || !send_waiters_.empty()) return 0;
    std::size_t pushed = 0;
    while (from + pushed < items.size() && count_ < capacity_) {
      push_locked(std::move(items[from + pushed]));
      ++pushed;
    }
    accepted_ += pushed;
    return pushed;
  }

  template <class Handler>
  void start_send_wait(T value, Handler handler) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_ || closed_) {
      post(std::move(handler), boost::system::error_code{}, false);
      return;
    }
    ++accepted_;  // buffered now or waiting its turn: either way it comes after everything before it
    if (send_waiters_.empty() && count_ < capacity_) {
      push_locked(std::move(value));
      post(std::move(handler), boost::system::error_code{}, true);
      return;
    }
    const std::uint64_t id = next_id_++;
    install_cancellation(handler, id, &ChannelState::cancel_send);
    send_waiters_.push_back(SendWaiter{id, std::move(value), SendHandler(std::move(handler))});
  }

  // Takes up to max items (appended to out); refills the buffer from waiting sends.
  std::size_t try_pop(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(mutex_);
    std::size_t taken = 0;
    while (taken < max && count_ > 0) {
      out.push_back(std::move(*items_[head_]));  // straight from its slot: one move per item, not two
      drop_head_locked();
      ++taken;
    }
    refill_locked();
    return taken;
  }

  std::optional<T> try_pop_one() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return std::nullopt;
    std::optional<T> item(pop_locked());
    refill_locked();
    return item;
  }

  // True once the sending side closed and nothing is left to deliver.
  bool finished() {
    std::lock_guard lock(mutex_);
    return finished_locked();
  }

  // Completes the handler (with no error) once an item is there or the channel has finished.
  template <class Handler>
  void start_receive_wait(Handler handler) {
    std::lock_guard lock(mutex_);
    if (count_ > 0 || finished_locked()) {
      post(std::move(handler), boost::system::error_code{});
      return;
    }
    const std::uint64_t id = next_id_++;
    install_cancellation(handler, id, &ChannelState::cancel_receive);
    receive_waiters_.push_back(ReceiveWaiter{id, ReceiveHandler(std::move(handler))});
  }

  // Both ends run while their owner is destroyed, also when the runtime is being torn down: a handler
  // posted then is destroyed at once, and with it a coroutine that may own the other end of this very
  // channel. So waiters are completed after the lock is released, never under it.
  void close_sending() {
    decltype(receive_waiters_) waiters;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters.swap(receive_waiters_);
    }
    // Every waiting receiver looks again: it finds items or the end.
    for (auto& waiter : waiters) post(std::move(waiter.handler), boost::system::error_code{});
  }

  void close_receiving() {
    decltype(send_waiters_) waiters;
    std::vector<std::optional<T>> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.reserve(count_);
      for (std::size_t i = 0; i < count_; ++i) dropped.push_back(std::move(items_[(head_ + i) % capacity_]));
      for (std::size_t i = 0; i < count_; ++i) items_[(head_ + i) % capacity_].reset();
      count_ = 0;
      waiters.swap(send_waiters_);
    }
    for (auto& waiter : waiters) post(std::move(waiter.handler), boost::system::error_code{}, false);
  }

  bool receiver_gone() {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return count_ + send_waiters_.size();
  }

  // Values the channel has taken for delivery since it was made (buffered or waiting to be).
  std::uint64_t accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

  // `get` of the next value the receiver will take, without taking it; nullopt when there is none.
  template <class Get>
  auto peek(Get&& get) -> std::optional<std::invoke_result_t<Get, const T&>> {
    std::lock_guard lock(mutex_);
    if (count_ > 0) return get(*items_[head_]);
    if (!send_waiters_.empty()) return get(send_waiters_.front().value);
    return std::nullopt;
  }

  std::size_t capacity() const { return capacity_; }

 private:
  struct SendWaiter {
    std::uint64_t id;
    T value;
    SendHandler handler;
  };
  struct ReceiveWaiter {
    std::uint64_t id;
    ReceiveHandler handler;
  };

  // The cancellation handler holds only a weak reference and an id: it stays harmless when it fires
  // after the wait completed or after the channel is gone.
  class CancelWait {
   public:
    using Method = void (ChannelState::*)(std::uint64_t);
    CancelWait(std::weak_ptr<ChannelState> state, std::uint64_t id, Method method)
        : state_(std::move(state)), id_(id), method_(method) {}
    void operator()(boost::asio::cancellation_type_t type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto state = state_.lock()) ((*state).*method_)(id_);
    }

   private:
    std::weak_ptr<ChannelState> state_;
    std::uint64_t id_;
    Method method_;
  };

  template <class Handler>
  void install_cancellation(Handler& handler, std::uint64_t id, typename CancelWait::Method method) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelWait>(this->weak_from_this(), id, method);
  }

  // As with closing: the cancelled waiter is completed after the lock is released.
  void cancel_send(std::uint64_t id) {
    std::optional<SendWaiter> cancelled;
    {
      std::lock_guard lock(mutex_);
      for (auto it = send_waiters_.begin(); it != send_waiters_.end(); ++it) {
        if (it->id != id) continue;
        cancelled.emplace(std::move(*it));
        send_waiters_.erase(it);
        break;
      }
    }
    if (cancelled)
      post(std::move(cancelled->handler), boost::system::error_code(boost::asio::error::operation_aborted),
           false);
  }

  void cancel_receive(std::uint64_t id) {
    std::optional<ReceiveWaiter> cancelled;
    {
      std::lock_guard lock(mutex_);
      for (auto it = receive_waiters_.begin(); it != receive_waiters_.end(); ++it) {
        if (it->id != id) continue;
        cancelled.emplace(std::move(*it));
        receive_waiters_.erase(it);
        break;
      }
    }
    if (cancelled)
      post(std::move(cancelled->handler), boost::system::error_code(boost::asio::error::operation_aborted));
  }

  // Posting never runs the handler inline, so it is safe under the lock.
  template <class... Args>
  static void post(Completion<Args...> handler, Args... args) {
    handler.post(std::move(args)...);
  }
  template <class Handler, class... Args>
  static void post(Handler handler, Args... args) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor, boost::asio::append(std::move(handler), std::move(args)...));
  }

  bool finished_locked() const { return closed_ && count_ == 0 && send_waiters_.empty(); }

  void push_locked(T value) {
    items_[(head_ + count_) % capacity_].emplace(std::move(value));
    ++count_;
    if (!receive_waiters_.empty()) {
      post(std::move(receive_waiters_.front().handler), boost::system::error_code{});
      receive_waiters_.pop_front();
    }
  }

  T pop_locked() {
    T item = std::move(*items_[head_]);
    drop_head_locked();
    return item;
  }

  void drop_head_locked() {
    items_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    --count_;
  }

  // Moves the values of waiting sends into the room that was freed, oldest first.
  void refill_locked() {
    while (count_ < capacity_ && !send_waiters_.empty()) {
      SendWaiter& waiter = send_waiters_.front();
      items_[(head_ + count_) % capacity_].emplace(std::move(waiter.value));
      ++count_;
      post(std::move(waiter.handler), boost::system::error_code{}, true);
      send_waiters_.pop_front();
    }
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::unique_ptr<std::optional<T>[]> items_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool receiver_gone_ = false;
  std::uint64_t accepted_ = 0;
  std::uint64_t next_id_ = 1;
  std::deque<SendWaiter> send_waiters_;
  std::deque<ReceiveWaiter> receive_waiters_;
};

}  // namespace detail

// What a send that does not wait did. Full and Gone leave the value where it was.
enum class TrySend {
  Sent,  // the value moved into the channel
  Full,  // no room now (or earlier sends wait first): send() would wait
  Gone,  // the receiving side is gone (or this end closed): it can never be delivered
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Waits while the channel is full. False when the receiving side is gone (or this end was closed):
  // the value is dropped.
  boost::asio::awaitable<bool> send(T value) {
    if (!state_) co_return false;
    bool refused = false;
    if (state_->try_push(value, refused)) co_return true;
    if (refused) co_return false;
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(boost::system::error_code, bool)>(
        [state = state_.get()](auto handler, T value) {
          state->start_send_wait(std::move(value), std::move(handler));
        },
        boost::asio::use_awaitable, std::move(value));
  }

  // The hot path without a coroutine: sends `value` when there is room now.
  TrySend try_send(T& value) {
    return try_send_made([&value] { return std::move(value); });
  }

  // The same for the value `make()` returns, made only when there is room now, so a value that has to
  // wait is never built. `make` runs under the channel's lock: keep it to moves.
  template <class Make>
  TrySend try_send_made(Make&& make) {
    if (!state_) return TrySend::Gone;
    bool refused = false;
    if (state_->try_push_made(make, refused)) return TrySend::Sent;
    return refused ? TrySend::Gone : TrySend::Full;
  }

  // The same for a batch: moves in, in order, as many items as there is room for and erases them from
  // `items`; Sent once none is left.
  TrySend try_send_batch(std::vector<T>& items) {
    if (!state_) return TrySend::Gone;
    bool refused = false;
    const std::size_t pushed = state_->try_push_many(items, 0, refused);
    if (refused) return TrySend::Gone;
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(pushed));
    return items.empty() ? TrySend::Sent : TrySend::Full;
  }

  // Sends every item in order, as that many sends would (waiting while the channel is full), but with
  // one lock and at most one wake-up of the receiver per buffer-full. Empties `items`. False when the
  // receiving side is gone: the items not yet delivered are dropped.
  boost::asio::awaitable<bool> send_batch(std::vector<T>& items) {
    bool delivered = true;
    std::size_t next = 0;
    while (delivered && next < items.size()) {
      if (!state_) {
        delivered = false;
        break;
      }
      bool refused = false;
      next += state_->try_push_many(items, next, refused);
      if (refused) {
        delivered = false;
      } else if (next < items.size()) {
        // Full (or others wait first): this item waits its turn like a single send.
        delivered = co_await send(std::move(items[next]));
        ++next;
      }
    }
    items.clear();
    co_return delivered;
  }

  // Closes the channel: the receiver drains what is buffered, then sees the end. Idempotent.
  void close() {
    if (state_) {
      state_->close_sending();
      state_.reset();
    }
  }

  bool is_open() const { return state_ != nullptr; }
  // True when a send can no longer be delivered.
  bool receiver_gone() const { return !state_ || state_->receiver_gone(); }
  // Values sent and not yet taken (waiting sends included); 0 once closed.
  std::size_t queued() const { return state_ ? state_->size() : 0; }
  // Values sent since the channel was made; 0 once closed.
  std::uint64_t accepted() const { return state_ ? state_->accepted() : 0; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A look at the next value a channel's receiver will take, from elsewhere (a task that must not run ahead
// of it). Holds the channel weakly: it keeps neither end alive.
template <class T>
class ChannelPeek {
 public:
  ChannelPeek() = default;
  explicit ChannelPeek(std::weak_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  template <class Get>
  auto next(Get&& get) const -> std::optional<std::invoke_result_t<Get, const T&>> {
    const auto state = state_.lock();
    if (!state) return std::nullopt;
    return state->peek(std::forward<Get>(get));
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item; nullopt once the sending side closed and everything was delivered.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (!state_) co_return std::nullopt;
      // (No declaration in the condition: g++ 12 mishandles those in coroutines.)
      std::optional<T> item = state_->try_pop_one();
      if (item) co_return item;
      if (state_->finished()) co_return std::nullopt;
      co_await wait();
    }
  }

  ChannelPeek<T> peek() const { return ChannelPeek<T>(state_); }

  // Appends between 1 and max items to out, waiting for the first; 0 at the end (or when max is 0).
  boost::asio::awaitable<std::size_t> receive_batch(std::vector<T>& out, std::size_t max) {
    if (max == 0) co_return 0;
    for (;;) {
      if (!state_) co_return 0;
      const std::size_t taken = state_->try_pop(out, max);
      if (taken > 0) co_return taken;
      if (state_->finished()) co_return 0;
      co_await wait();
    }
  }

  // An item if one is buffered, without waiting.
  std::optional<T> try_receive() { return state_ ? state_->try_pop_one() : std::nullopt; }

  // True once the sending side closed and everything was delivered.
  bool is_finished() const { return !state_ || state_->finished(); }
  // Items buffered or held by waiting sends.
  std::size_t size() const { return state_ ? state_->size() : 0; }

  // Marks the receiving side gone: buffered items are dropped and every later send fails.
  void release() {
    if (state_) {
      state_->close_receiving();
      state_.reset();
    }
  }

 private:
  boost::asio::awaitable<void> wait() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        [state = state_.get()](auto handler) { state->start_receive_wait(std::move(handler)); },
        boost::asio::use_awaitable);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel; a capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace depthwarden::async
