#pragma once

// Small synchronisation primitives shared by the layers: a one-shot Signal and a cancellable
// Context, plus WaitAny, the one way to wait for the first of several of them.
//
// Waking a waiter that watches several sources: each source keeps a list of Waiters and, after
// changing its state, notifies them. A WaitSet's waiter is a wake-up counter that the waiting
// thread sleeps on in the kernel (a futex): it reads the counter, checks the sources, and sleeps
// only if the counter is still what it read, so no wake-up is lost. A source notifies holding
// only the lock of its list of waiters, and a Notify takes no lock: no order of locks to keep
// between sources and waiters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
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

// A source that a Waiter can watch.
class Watchable {
 public:
  Watchable() = default;
  Watchable(const Watchable&) = delete;
  Watchable& operator=(const Watchable&) = delete;
  virtual ~Watchable() = default;

  // Whether a wait on this source would end now (for a signal: it is closed).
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

}  // namespace support
