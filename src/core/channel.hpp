// Channel<T>: the one multi-producer, multi-consumer queue used between the engine's threads.
//
//   auto [tx, rx] = make_channel<T>(32);   // bounded: send blocks while 32 values wait
//   auto [tx, rx] = make_unbounded<T>();
//
// Senders and receivers are copyable handles. The channel is disconnected for receivers when
// every sender is gone (after the queued values are drained), and for senders as soon as every
// receiver is gone. A failed send hands the value back.
//
// Several channels may share one Wakeup, so that a single consumer can sleep until any of them
// has something (a value arrived or a side disconnected) instead of polling each on a timer.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavik {

enum class RecvError { Empty, Timeout, Disconnected };

enum class SendErrorKind { Full, Timeout, Disconnected };

template <class T>
struct SendError {
  SendErrorKind kind;
  T value;  // the value that was not sent
};

// A counter that producers bump and one consumer waits on.
class Wakeup {
 public:
  uint64_t sequence() const {
    std::lock_guard lock(mutex_);
    return sequence_;
  }
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++sequence_;
    }
    changed_.notify_all();
  }
  // Waits until the sequence differs from `seen` or `timeout` passes.
  template <class Rep, class Period>
  void wait(uint64_t seen, std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return sequence_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t sequence_ = 0;
};

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(size_t cap, std::shared_ptr<Wakeup> w) : capacity(cap), wakeup(std::move(w)) {}
  std::mutex mutex;
  std::condition_variable readable;  // a value arrived or the senders are gone
  std::condition_variable writable;  // room appeared or the receivers are gone
  std::deque<T> queue;
  size_t capacity;  // 0 means unbounded
  // Blocked senders are woken only once this many slots are free. A producer that outruns its
  // consumer then refills a batch per wake-up instead of trading one wake-up per value.
  size_t wake_room = 1;
  size_t senders = 1;
  size_t receivers = 1;
  std::shared_ptr<Wakeup> wakeup;  // optional; bumped on every arrival and on disconnection

  void wake() const {
    if (wakeup) wakeup->notify();
  }
  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this handle; the last sender to go disconnects the channel for its receivers.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->readable.notify_all();
    }
    state_->wake();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }
  // Only for the channel factories, before the handles are shared.
  detail::ChannelState<T>* state_for_setup() { return state_.get(); }

  // Blocks while the channel is full.
  std::expected<void, SendError<T>> send(T value) {
    if (!state_) return std::unexpected(SendError<T>{SendErrorKind::Disconnected, std::move(value)});
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] { return state_->receivers == 0 || !state_->full(); });
    return push(lock, std::move(value));
  }

  std::expected<void, SendError<T>> try_send(T value) {
    if (!state_) return std::unexpected(SendError<T>{SendErrorKind::Disconnected, std::move(value)});
    std::unique_lock lock(state_->mutex);
    if (state_->receivers != 0 && state_->full())
      return std::unexpected(SendError<T>{SendErrorKind::Full, std::move(value)});
    return push(lock, std::move(value));
  }

  template <class Rep, class Period>
  std::expected<void, SendError<T>> send_timeout(T value, std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::unexpected(SendError<T>{SendErrorKind::Disconnected, std::move(value)});
    std::unique_lock lock(state_->mutex);
    if (!state_->writable.wait_for(lock, timeout,
                                   [&] { return state_->receivers == 0 || !state_->full(); }))
      return std::unexpected(SendError<T>{SendErrorKind::Timeout, std::move(value)});
    return push(lock, std::move(value));
  }

  // True when every receiver is gone.
  bool is_disconnected() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receivers == 0;
  }

 private:
  std::expected<void, SendError<T>> push(std::unique_lock<std::mutex>& lock, T value) {
    if (state_->receivers == 0)
      return std::unexpected(SendError<T>{SendErrorKind::Disconnected, std::move(value)});
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->readable.notify_one();
    state_->wake();
    return {};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(const Receiver& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->receivers;
    }
  }
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Drops this handle; the last receiver to go disconnects the channel for its senders (values
  // still queued are destroyed with the channel).
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers == 0) state_->writable.notify_all();
    }
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

  // Blocks until a value arrives; Disconnected once every sender is gone and the queue is empty.
  std::expected<T, RecvError> recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop(lock);
  }

  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty())
      return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    return pop(lock);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (!state_->readable.wait_for(lock, timeout,
                                   [&] { return !state_->queue.empty() || state_->senders == 0; }))
      return std::unexpected(RecvError::Timeout);
    return pop(lock);
  }

  // Number of values waiting (a snapshot).
  size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  std::expected<T, RecvError> pop(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::unexpected(RecvError::Disconnected);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    const bool room = state_->capacity == 0 || state_->capacity - state_->queue.size() >= state_->wake_room;
    lock.unlock();
    if (room) state_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity, std::shared_ptr<Wakeup> wakeup = nullptr) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity, std::move(wakeup));
  return {Sender<T>(state), Receiver<T>(state)};
}

// A bounded channel whose blocked senders wait until `wake_room` slots are free (at most the
// capacity). Use it only where senders block without a deadline: a sender with a time limit could
// time out while a few slots were free.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_batching_channel(size_t capacity, size_t wake_room) {
  auto channel = make_channel<T>(capacity);
  channel.first.state_for_setup()->wake_room = std::clamp<size_t>(wake_room, 1, capacity == 0 ? 1 : capacity);
  return channel;
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded(std::shared_ptr<Wakeup> wakeup = nullptr) {
  auto state = std::make_shared<detail::ChannelState<T>>(0, std::move(wakeup));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavik
