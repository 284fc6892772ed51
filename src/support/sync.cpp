#include "support/sync.hpp"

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
  for (Waiter* w : waiters_) {
    // Taking the waiter's mutex orders this notification after the waiter's last check of
    // the predicate, so the wake-up cannot fall between its check and its wait.
    { std::lock_guard<std::mutex> wl(w->mu); }
    w->cv.notify_all();
  }
}

namespace {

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
  int which = -1;
  auto any = [&] { return (which = FirstReady(sources_)) >= 0; };
  std::unique_lock<std::mutex> lk(w_.mu);
  if (deadline == kNoDeadline) {
    w_.cv.wait(lk, any);
  } else if (!any() && Clock::now() < deadline) {
    w_.cv.wait_until(lk, deadline, any);
  }
  return which;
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

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> lk(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

}  // namespace support
