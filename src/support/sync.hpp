#pragma once

// Small synchronisation primitives shared by the layers: a one-shot Signal, a Channel with a
// capacity (0 = hand-over), a WaitGroup and a cancellable Context, plus WaitAny, the one way to
// wait for the first of several of them.
//
// Waking a waiter that watches several sources: each source keeps a list of Waiters and, after
// changing its state, notifies them. A WaitSet's waiter is a wake-up counter that the waiting
// thread sleeps on in the kernel (a futex): it reads the counter, checks the sources, and sleeps
// only if the counter is still what it read, so no wake-up is lost. A Channel's own waiter is a
// mutex and condition variable, notified under that mutex.
// Lock order: a source's own mutex, then a registered waiter's mutex. No source takes another
// source's mutex while holding its own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace support {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline After(Clock::duration d) { return Clock::now() + d; }

// What a source wakes after a change of its state that can make it ready.
class Waiter {
 public:
  virtual void Notify() = 0;

 protected:
  ~Waiter() = default;
};

// A mutex and condition variable that sources notify: the mutex also guards its owner's state.
struct CondWaiter final : Waiter {
  std::mutex mu;
  std::condition_variable cv;
  void Notify() override;
};

// A source that a Waiter can watch.
class Watchable {
 public:
  Watchable() = default;
  Watchable(const Watchable&) = delete;
  Watchable& operator=(const Watchable&) = delete;
  virtual ~Watchable() = default;

  // Whether a wait on this source would end now (signal closed, item or close pending).
  virtual bool Ready() const = 0;

  void AddWaiter(Waiter* w) const;
  void RemoveWaiter(Waiter* w) const;

 protected:
  // Call after every change of state that can make Ready() true.
  void NotifyWaiters() const;

 private:
  // Guards the list only; held while notifying so that a waiter cannot go away meanwhile.
  mutable std::mutex watch_mu_;
  mutable std::vector<Waiter*> waiters_;
};

// Registers `w` with `src` for the lifetime of the guard.
class WatchGuard {
 public:
  WatchGuard(const Watchable* src, Waiter* w) : src_(src), w_(w) {
    if (src_) src_->AddWaiter(w_);
  }
  ~WatchGuard() {
    if (src_) src_->RemoveWaiter(w_);
  }
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;

 private:
  const Watchable* src_;
  Waiter* w_;
};

// Waits until one of `sources` is ready or `deadline` passes; null entries are ignored.
// Returns the index of the first ready source, or -1 on time-out.
int WaitAny(std::initializer_list<const Watchable*> sources, Deadline deadline = kNoDeadline);

// The same wait on the same sources, again and again: one waiter stays registered with them for
// the set's lifetime. A loop that waits several times per cycle then does not take the sources'
// list locks at every wait, which a source that many threads watch (a program-wide context)
// would otherwise serialise them on. Used by one thread at a time.
class WaitSet {
 public:
  explicit WaitSet(std::initializer_list<const Watchable*> sources);
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // As WaitAny: the index of the first ready source, or -1 once `deadline` has passed.
  int Wait(Deadline deadline = kNoDeadline);

 private:
  // A wake-up counter on a futex word. A timed wait on a condition variable costs a second
  // system call at every wake-up (glibc takes the mutex back as contended); the sensors' loops
  // wait twice per reading, so this is one system call per wait instead.
  class Wakeup final : public Waiter {
   public:
    void Notify() override;
    // Sleeps until a Notify after `seen` was read from `Count()`, or `deadline`, or a spurious
    // wake-up; the caller checks its sources again in any case.
    void Sleep(std::uint32_t seen, Deadline deadline);
    std::uint32_t Count() const { return count_.load(std::memory_order_seq_cst); }

   private:
    std::atomic<std::uint32_t> count_{0};
    std::atomic<bool> sleeping_{false};
  };

  Wakeup w_;
  std::vector<const Watchable*> sources_;
};

// Closed once, waited on by many. Safe to use from any thread.
class Signal final : public Watchable {
 public:
  // Closes the signal; returns true for the call that closed it, false if it was closed already.
  bool Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  bool Ready() const override { return IsClosed(); }
  // Waits until closed or `deadline`; returns whether it is closed.
  bool Wait(Deadline deadline = kNoDeadline) const;

 private:
  std::atomic<bool> closed_{false};
};

// The error a cancelled Context reports.
inline constexpr Sentinel ErrCanceled{"context canceled"};

// A cancellable context: Cancel closes Done() once; Err() is ErrCanceled after that.
class Context {
 public:
  void Cancel() { done_.Close(); }
  const Signal& Done() const { return done_; }
  bool Canceled() const { return done_.IsClosed(); }
  // No error while running; the one shared ErrCanceled value once cancelled.
  Error Err() const;

 private:
  Signal done_;
};

// Counts running tasks; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // Protected by mu_.
};

enum class ChanStatus { kOk, kTimeout, kClosed, kStopped };

// A queue between threads. With capacity N > 0 a send waits while N items are queued; with
// capacity 0 a send waits until a receiver has taken the item (a hand-over), and TrySend
// succeeds only when a receiver is waiting. Close wakes everyone: senders then get kClosed,
// receivers first drain what is queued. Waits may be bounded by a deadline and ended early by a
// `stop` signal (kStopped). Safe to use from any thread.
template <typename T>
class Channel final : public Watchable {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  ChanStatus Send(T value, Deadline deadline = kNoDeadline, const Signal* stop = nullptr) {
    WatchGuard guard(stop, &self_);
    std::unique_lock<std::mutex> lk(self_.mu);
    if (capacity_ > 0) {
      auto can = [&] { return closed_ || items_.size() < capacity_ || Stopped(stop); };
      ChanStatus st = WaitFor(lk, deadline, can);
      if (st != ChanStatus::kOk) return st;
      if (closed_) return ChanStatus::kClosed;
      if (Stopped(stop)) return ChanStatus::kStopped;
      items_.push_back({std::move(value), 0});
      lk.unlock();
      Changed();
      return ChanStatus::kOk;
    }
    // Hand-over: queue the item under a ticket and wait until a receiver has taken it.
    if (closed_) return ChanStatus::kClosed;
    const std::uint64_t ticket = ++next_ticket_;
    items_.push_back({std::move(value), ticket});
    lk.unlock();
    Changed();
    lk.lock();
    auto taken = [&] { return !Queued(ticket) || closed_ || Stopped(stop); };
    ChanStatus st = WaitFor(lk, deadline, taken);
    if (!Queued(ticket)) return ChanStatus::kOk;
    Retract(ticket);
    if (st != ChanStatus::kOk) return st;
    return closed_ ? ChanStatus::kClosed : ChanStatus::kStopped;
  }

  bool TrySend(T value) {
    {
      std::lock_guard<std::mutex> lk(self_.mu);
      if (closed_) return false;
      if (capacity_ > 0 ? items_.size() >= capacity_ : receivers_ <= items_.size()) return false;
      items_.push_back({std::move(value), 0});
    }
    Changed();
    return true;
  }

  ChanStatus Receive(T& out, Deadline deadline = kNoDeadline, const Signal* stop = nullptr) {
    WatchGuard guard(stop, &self_);
    std::unique_lock<std::mutex> lk(self_.mu);
    ++receivers_;
    lk.unlock();
    Changed();  // a hand-over sender or WaitAny may be waiting for a receiver
    lk.lock();
    auto ready = [&] { return !items_.empty() || closed_ || Stopped(stop); };
    ChanStatus st = WaitFor(lk, deadline, ready);
    --receivers_;
    if (!items_.empty()) {
      out = std::move(items_.front().value);
      items_.pop_front();
      lk.unlock();
      Changed();
      return ChanStatus::kOk;
    }
    if (st != ChanStatus::kOk) return st;
    return closed_ ? ChanStatus::kClosed : ChanStatus::kStopped;
  }

  bool TryReceive(T& out) {
    {
      std::lock_guard<std::mutex> lk(self_.mu);
      if (items_.empty()) return false;
      out = std::move(items_.front().value);
      items_.pop_front();
    }
    Changed();
    return true;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lk(self_.mu);
      closed_ = true;
    }
    Changed();
  }

  bool Ready() const override {
    std::lock_guard<std::mutex> lk(self_.mu);
    return !items_.empty() || closed_;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lk(self_.mu);
    return items_.size();
  }

 private:
  struct Item {
    T value;
    std::uint64_t ticket;  // non-zero for hand-over sends that wait for their taker
  };

  static bool Stopped(const Signal* stop) { return stop != nullptr && stop->IsClosed(); }

  template <typename Pred>
  ChanStatus WaitFor(std::unique_lock<std::mutex>& lk, Deadline deadline, Pred pred) {
    if (deadline == kNoDeadline) {
      self_.cv.wait(lk, pred);
      return ChanStatus::kOk;
    }
    // A poll (deadline already passed) must not enter the kernel: a timed wait that has expired
    // still costs a context switch, and the HID workers poll their queues a hundred times a
    // second each.
    if (pred()) return ChanStatus::kOk;
    if (Clock::now() >= deadline) return ChanStatus::kTimeout;
    return self_.cv.wait_until(lk, deadline, pred) ? ChanStatus::kOk : ChanStatus::kTimeout;
  }

  bool Queued(std::uint64_t ticket) const {
    return std::any_of(items_.begin(), items_.end(),
                       [&](const Item& i) { return i.ticket == ticket; });
  }
  void Retract(std::uint64_t ticket) {
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [&](const Item& i) { return i.ticket == ticket; }),
                 items_.end());
  }

  void Changed() {
    self_.Notify();
    NotifyWaiters();
  }

  const std::size_t capacity_;
  // The channel's own waiter: its mutex guards the state below, and `stop` signals notify it.
  mutable CondWaiter self_;
  std::deque<Item> items_;       // Protected by self_.mu.
  std::size_t receivers_ = 0;    // Protected by self_.mu: receivers currently waiting.
  std::uint64_t next_ticket_ = 0;  // Protected by self_.mu.
  bool closed_ = false;          // Protected by self_.mu.
};

}  // namespace support
