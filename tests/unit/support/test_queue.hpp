#pragma once

// A queue between threads for tests: a thread hands items to another, which takes them with a
// deadline, or waits for them together with other sources through WaitAny and WaitSet.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "support/sync.hpp"

namespace support::testing {

template <typename T>
class TestQueue final : public Watchable {
 public:
  void Push(T value) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
    NotifyWaiters();
  }

  // Takes the first item if there is one.
  bool TryPop(T& out) {
    std::lock_guard<std::mutex> lk(mu_);
    return TakeFront(out);
  }

  // Takes the first item, waiting for one until `deadline`; false on time-out.
  bool Pop(T& out, Deadline deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    const auto ready = [&] { return !items_.empty(); };
    if (deadline == kNoDeadline) {
      cv_.wait(lk, ready);
    } else {
      cv_.wait_until(lk, deadline, ready);
    }
    return TakeFront(out);
  }

  bool Ready() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return !items_.empty();
  }

 private:
  bool TakeFront(T& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // Protected by mu_.
};

}  // namespace support::testing
