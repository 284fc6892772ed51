#pragma once

// Completion tokens of the client's operations: completed once, from the client's thread or at
// once on the caller's, and waited on by anyone.

#include <atomic>
#include <memory>
#include <utility>

#include "support/error.hpp"
#include "support/sync.hpp"

namespace mqtt {

class Token {
 public:
  Token() : state_(std::make_shared<State>()) {}

  // Waits until the operation has ended; returns its error (none on success).
  support::Error Wait() const {
    state_->done.Wait();
    return state_->error;
  }
  // Waits until the operation has ended or `deadline` passes; returns whether it has ended.
  bool WaitUntil(support::Deadline deadline) const { return state_->done.Wait(deadline); }
  // The operation's error; meaningful once Done() is closed.
  support::Error Error() const {
    return state_->done.IsClosed() ? state_->error : support::Error();
  }
  // Closed when the operation has ended; can be waited on together with other sources.
  const support::Signal& Done() const { return state_->done; }

  // Ends the operation with `err` (none for success). Only the first call counts.
  void Complete(support::Error err = {}) const {
    // A flag rather than std::call_once: glibc's once always ends with a futex wake-up call,
    // one system call per published message for nobody.
    if (state_->completing.exchange(true, std::memory_order_acq_rel)) return;
    state_->error = std::move(err);
    state_->done.Close();
  }

  static Token Failed(support::Error err) {
    Token t;
    t.Complete(std::move(err));
    return t;
  }

 private:
  struct State {
    std::atomic<bool> completing{false};
    support::Error error;  // written once, by the first Complete, before `done` closes
    support::Signal done;
  };
  std::shared_ptr<State> state_;
};

}  // namespace mqtt
