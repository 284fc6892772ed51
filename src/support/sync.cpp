#include "support/sync.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>

namespace support {

void Watchable::AddWaiter(Waiter* w) const {
  std::lock_guard<std::mutex> lk(watch_mu_);
  waiters_.push_back(w);
}

void Watchable::RemoveWaiter(Waiter* w) const {
  std::lock_guard<std::mutex> lk(watch_mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void Watchable::NotifyWaiters() const {
  std::lock_guard<std::mutex> lk(watch_mu_);
  for (Waiter* w : waiters_) w->Notify();
}

namespace {

// The futex call's time-out as the kernel reads it: on 32-bit systems the original call takes
// 32-bit seconds, which every kernel has (the clock counts from boot, so they do not overflow).
#if UINTPTR_MAX == 0xffffffffu
struct FutexTime {
  std::int32_t sec;
  std::int32_t nsec;
};
constexpr std::int64_t kMaxFutexSec = INT32_MAX;
#else
struct FutexTime {
  std::int64_t sec;
  std::int64_t nsec;
};
constexpr std::int64_t kMaxFutexSec = INT64_MAX;
#endif

// The steady clock is CLOCK_MONOTONIC, the clock of a FUTEX_WAIT_BITSET time-out.
static_assert(std::is_same_v<Clock, std::chrono::steady_clock>);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val, const FutexTime* t) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, val, t,
                 nullptr, FUTEX_BITSET_MATCH_ANY);
}

// The index of the first ready source (null entries are skipped), or -1.
template <typename Sources>
int FirstReady(const Sources& sources) {
  int i = 0;
  for (const Watchable* s : sources) {
    if (s && s->Ready()) return i;
    ++i;
  }
  return -1;
}

}  // namespace

int WaitAny(std::initializer_list<const Watchable*> sources, Deadline deadline) {
  // What is ready already needs no registration: most waits on a finished operation end here.
  if (const int which = FirstReady(sources); which >= 0) return which;
  if (deadline != kNoDeadline && Clock::now() >= deadline) return -1;
  WaitSet set(sources);
  return set.Wait(deadline);
}

WaitSet::WaitSet(std::initializer_list<const Watchable*> sources) : sources_(sources) {
  for (const Watchable* s : sources_) {
    if (s) s->AddWaiter(&w_);
  }
}

WaitSet::~WaitSet() {
  for (const Watchable* s : sources_) {
    if (s) s->RemoveWaiter(&w_);
  }
}

int WaitSet::Wait(Deadline deadline) {
  for (;;) {
    // Read the counter before the sources: a change after this read bumps it, and the sleep
    // below then returns at once.
    const std::uint32_t seen = w_.Count();
    if (const int which = FirstReady(sources_); which >= 0) return which;
    if (deadline != kNoDeadline && Clock::now() >= deadline) return -1;
    w_.Sleep(seen, deadline);
  }
}

void WaitSet::Wakeup::Notify() {
  count_.fetch_add(1, std::memory_order_seq_cst);
  // The sleeper sets the flag before it checks the counter in the kernel, and this reads it
  // after the bump (both sequentially consistent): either it sees the flag, or the sleeper
  // sees the new count.
  if (sleeping_.load(std::memory_order_seq_cst)) Futex(&count_, FUTEX_WAKE, INT_MAX, nullptr);
}

void WaitSet::Wakeup::Sleep(std::uint32_t seen, Deadline deadline) {
  FutexTime t{};
  const FutexTime* timeout = nullptr;
  if (deadline != kNoDeadline) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    const std::int64_t sec = ns / 1'000'000'000;
    t.sec = static_cast<decltype(t.sec)>(std::min(sec, kMaxFutexSec));
    t.nsec = static_cast<decltype(t.nsec)>(sec > kMaxFutexSec ? 0 : ns % 1'000'000'000);
    timeout = &t;
  }
  sleeping_.store(true, std::memory_order_seq_cst);
  // Returns at the deadline, on a wake-up, on a signal, or at once when the count moved on
  // (EAGAIN); the caller looks again in every case.
  Futex(&count_, FUTEX_WAIT_BITSET, seen, timeout);
  sleeping_.store(false, std::memory_order_relaxed);
}

bool Signal::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  NotifyWaiters();
  return true;
}

bool Signal::Wait(Deadline deadline) const {
  if (IsClosed()) return true;
  return WaitAny({this}, deadline) == 0;
}

Error Context::Err() const {
  // One shared value, so that callers can compare the very error (Error::Same) as well as by
  // identity of the sentinel.
  static const Error canceled(ErrCanceled);
  return done_.IsClosed() ? canceled : Error();
}

}  // namespace support
