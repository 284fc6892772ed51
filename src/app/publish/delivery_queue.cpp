#include "app/publish/delivery_queue.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "support/log.hpp"

namespace app {

namespace {

using support::Clock;

// Acknowledged readings are removed from the store in batches of at most this many, or after
// `persist_after`, whichever comes first: one transaction per reading would be one write (and
// one flush to the card) per reading while a backlog drains.
constexpr std::size_t kRemoveBatch = 512;

// Beyond this many acknowledged readings that the store could not remove, they are forgotten:
// they will only be delivered once more after a restart.
constexpr std::size_t kMaxUnremoved = 65536;

const char* Readings(std::uint64_t n) { return n == 1 ? "reading" : "readings"; }

}  // namespace

void DeliveryQueue::Doorbell::Ring() {
  if (!rung_.exchange(true, std::memory_order_acq_rel)) NotifyWaiters();
}

DeliveryQueue::DeliveryQueue(MessageSink& out, std::unique_ptr<queue::ReadingStore> store,
                             DeliverySettings settings)
    : out_(out), store_(std::move(store)), settings_(settings) {
  if (store_) {
    next_seq_ = store_->NextSeq();
    if (const std::uint64_t left = store_->Count(); left > 0) {
      unloaded_ = true;
      catching_up_ = true;
      counts_.waiting = left;
      support::log::Warnf("queue: {} {} of an earlier run are being delivered first", left,
                          Readings(left));
    }
  }
  thread_ = std::thread([this] { Run(); });
}

DeliveryQueue::~DeliveryQueue() { Close(Clock::now()); }

mqtt::Token DeliveryQueue::Publish(std::string_view topic, std::string_view payload) {
  Entry e;
  e.r.topic = topic;
  e.r.payload = payload;
  e.made = Clock::now();
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      ++counts_.evicted;
      return mqtt::Token::Failed(support::Error::New("the delivery queue is closed"));
    }
    e.r.seq = next_seq_++;
    incoming_bytes_ += SizeOf(e);
    incoming_.push_back(std::move(e));
    ++counts_.waiting;
    // Only a deliverer held up for long (a disk that takes seconds per write) gets here.
    while (incoming_bytes_ > settings_.memory_bytes && incoming_.size() > 1) {
      incoming_bytes_ -= SizeOf(incoming_.front());
      incoming_.pop_front();
      ++counts_.evicted;
      --counts_.waiting;
      ++evicted_incoming_;
    }
  }
  bell_.Ring();
  mqtt::Token taken;
  taken.Complete();
  return taken;
}

void DeliveryQueue::Close(support::Deadline deadline) {
  {
    const std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;
    closing_ = true;
    close_deadline_ = deadline;
  }
  bell_.Ring();
  if (thread_.joinable()) thread_.join();
}

DeliveryQueue::Counts DeliveryQueue::Snapshot() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

void DeliveryQueue::Run() {
  std::deque<Entry> taken;
  support::Deadline close_deadline;
  for (;;) {
    bool closing = false;
    (void)bell_.Take();
    {
      const std::lock_guard<std::mutex> lock(mu_);
      taken.swap(incoming_);
      incoming_bytes_ = 0;
      evicted_unreported_ += std::exchange(evicted_incoming_, 0);
      closing = closing_;
      close_deadline = close_deadline_;
    }
    Absorb(taken);
    Reap();
    if (closing) break;
    const Clock::time_point now = Clock::now();
    Load();
    Send(now);
    Persist(now, false);
    KeepMemoryBound();
    Report();
    const mqtt::Token* watched = FirstToWatch();
    (void)support::WaitAny({&bell_, watched != nullptr ? &watched->Done() : nullptr}, NextWake());
  }

  // The end: what is in flight gets until the deadline to be acknowledged.
  for (;;) {
    Reap();
    const mqtt::Token* watched = FirstToWatch();
    if (watched == nullptr) break;
    if (support::WaitAny({&watched->Done()}, close_deadline) < 0) break;
  }
  Reap();
  {
    const std::lock_guard<std::mutex> lock(mu_);
    taken.swap(incoming_);
    incoming_bytes_ = 0;
    evicted_unreported_ += std::exchange(evicted_incoming_, 0);
    closed_ = true;
  }
  Absorb(taken);
  std::uint64_t left = 0;
  for (const InFlight& f : inflight_) left += f.e.stored ? 0 : 1;
  for (const Entry& e : pending_) left += e.stored ? 0 : 1;
  left += to_store_.size();
  if (store_) {
    Persist(Clock::now(), true);
    if (store_failing_) {
      support::log::Warnf("queue: {} {} could not be stored and are lost", left, Readings(left));
      CountEvicted(left);
    }
  } else if (left > 0) {
    support::log::Warnf("{} {} not delivered (no --queue to keep them)", left, Readings(left));
    CountEvicted(left);
  }
  ReportEvicted();
}

void DeliveryQueue::CountEvicted(std::uint64_t n) {
  if (n == 0) return;
  const std::lock_guard<std::mutex> lock(mu_);
  counts_.evicted += n;
  counts_.waiting -= std::min(counts_.waiting, n);
}

void DeliveryQueue::ReportEvicted() {
  if (evicted_unreported_ == 0) return;
  support::log::Warnf("queue full: {} {} evicted", evicted_unreported_,
                      Readings(evicted_unreported_));
  evicted_unreported_ = 0;
}

void DeliveryQueue::GoneAway(const support::Error& err, Clock::time_point now) {
  retry_at_ = now + settings_.retry_every;
  if (away_) return;
  away_ = true;
  catching_up_ = false;
  support::log::Warnf("broker connection lost ({}): readings are queued until the broker is back",
                      err);
}

void DeliveryQueue::BackAgain() {
  away_ = false;
  catching_up_ = true;
  delivered_since_back_ = 0;
  // The reading whose acknowledgement showed it is one of them.
  const std::uint64_t backlog = Backlog() + 1;
  support::log::Warnf("broker is back: {} queued {} being delivered", backlog,
                      backlog == 1 ? "reading is" : "readings are");
  ReportEvicted();
}

void DeliveryQueue::Absorb(std::deque<Entry>& taken) {
  for (Entry& e : taken) {
    memory_bytes_ += SizeOf(e);
    // While the store holds readings that are not in memory, newer ones line up behind them.
    (unloaded_ ? to_store_ : pending_).push_back(std::move(e));
  }
  taken.clear();
}

void DeliveryQueue::Reap() {
  std::uint64_t delivered = 0;
  bool open = false;
  support::Error given_up;
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    if (!it->token.Done().IsClosed()) {
      open = true;
      ++it;
      continue;
    }
    if (support::Error err = it->token.Error()) {
      // Given up by the client (it keeps unacknowledged messages across reconnections, so
      // this is rare, and the others in flight end the same way): it stays here until none
      // is open, see below.
      if (!given_up) given_up = std::move(err);
      ++it;
      continue;
    }
    inflight_bytes_ -= SizeOf(it->e);
    ++delivered;
    if (it->e.stored) {
      if (delivered_stored_.empty()) removes_at_ = Clock::now() + settings_.persist_after;
      delivered_stored_.push_back(it->e.r.seq);
    } else {
      memory_bytes_ -= SizeOf(it->e);
    }
    if (away_) BackAgain();
    if (catching_up_) ++delivered_since_back_;
    it = inflight_.erase(it);
  }
  // The tokens end on the client's thread while this looks at them. Readings given up go
  // back to be sent again first only once every reading in flight has ended, and all
  // together: taken back one by one, each would go in front of the ones taken before it.
  // Until then nothing new is sent.
  given_up_waiting_ = given_up && open;
  if (given_up && !open) {
    GoneAway(given_up, Clock::now());
    while (!inflight_.empty()) {
      inflight_bytes_ -= SizeOf(inflight_.back().e);
      pending_.push_front(std::move(inflight_.back().e));
      inflight_.pop_back();
    }
  }
  if (delivered > 0) {
    const std::lock_guard<std::mutex> lock(mu_);
    counts_.delivered += delivered;
    counts_.waiting -= std::min(counts_.waiting, delivered);
  }
}

const mqtt::Token* DeliveryQueue::FirstToWatch() const {
  for (const InFlight& f : inflight_) {
    if (!f.token.Done().IsClosed() || !f.token.Error()) return &f.token;
  }
  return nullptr;
}

void DeliveryQueue::Send(Clock::time_point now) {
  if (given_up_waiting_ || (away_ && now < retry_at_)) return;
  while (!pending_.empty() && inflight_.size() < settings_.window &&
         inflight_bytes_ < settings_.window_bytes) {
    Entry& e = pending_.front();
    mqtt::Token token = out_.Publish(e.r.topic, e.r.payload);
    if (token.Done().IsClosed() && token.Error()) {
      // Refused at once: there is no connection. The reading stays first in line.
      GoneAway(token.Error(), now);
      return;
    }
    inflight_bytes_ += SizeOf(e);
    inflight_.push_back(InFlight{std::move(e), std::move(token)});
    pending_.pop_front();
  }
}

void DeliveryQueue::Persist(Clock::time_point now, bool everything) {
  if (!store_) return;

  const bool removes_due =
      !delivered_stored_.empty() &&
      (everything || delivered_stored_.size() >= kRemoveBatch || now >= removes_at_);
  if (removes_due) {
    if (support::Error err = store_->Remove(delivered_stored_)) {
      support::log::Warnf("queue: {}", err);
      if (delivered_stored_.size() > kMaxUnremoved) delivered_stored_.clear();
    } else {
      delivered_stored_.clear();
    }
  }

  // At most one write a `persist_after`, once the oldest reading in memory only has waited
  // that long; it takes everything that waits in memory only (in flight, waiting, and on its
  // way to the store behind readings that are only there). Each commit rewrites a few pages
  // whatever it holds: one write a second during an outage, not one per reading that comes of
  // age.
  if (!everything) {
    if (now < next_write_) return;
    const auto oldest = OldestInMemoryOnly();
    if (!oldest || *oldest + settings_.persist_after > now) return;
  }
  std::vector<queue::StoredReading> batch;
  std::vector<Entry*> marked;
  for (InFlight& f : inflight_) {
    if (!f.e.stored) {
      batch.push_back(f.e.r);
      marked.push_back(&f.e);
    }
  }
  for (Entry& e : pending_) {
    if (!e.stored) {
      batch.push_back(e.r);
      marked.push_back(&e);
    }
  }
  const std::size_t to_store = to_store_.size();
  for (const Entry& e : to_store_) batch.push_back(e.r);
  if (batch.empty()) return;
  next_write_ = now + settings_.persist_after;

  auto evicted = store_->Append(batch);
  if (!evicted.ok()) {
    if (!store_failing_) {
      support::log::Warnf("queue: {}: readings wait in memory until it takes them again",
                          evicted.error());
    }
    store_failing_ = true;
    return;
  }
  if (store_failing_) support::log::Warnf("queue: the store takes readings again");
  store_failing_ = false;
  for (Entry* e : marked) {
    e->stored = true;
    memory_bytes_ -= SizeOf(*e);
  }
  for (std::size_t i = 0; i < to_store; ++i) {
    memory_bytes_ -= SizeOf(to_store_.front());
    to_store_.pop_front();
  }
  evicted_unreported_ += *evicted;
  CountEvicted(*evicted);
}

void DeliveryQueue::Load() {
  if (!unloaded_ || !store_ || pending_.size() >= settings_.load_batch / 2) return;
  auto rows = store_->Oldest(settings_.load_batch, loaded_upto_);
  if (!rows.ok()) {
    if (!store_failing_) support::log::Warnf("queue: {}", rows.error());
    store_failing_ = true;
    return;
  }
  for (queue::StoredReading& r : *rows) {
    loaded_upto_ = std::max(loaded_upto_, r.seq);
    Entry e;
    e.r = std::move(r);
    e.stored = true;
    pending_.push_back(std::move(e));
  }
  if (rows->size() < settings_.load_batch) {
    // The store has nothing newer: what was still on its way there follows in memory.
    for (Entry& e : to_store_) pending_.push_back(std::move(e));
    to_store_.clear();
    unloaded_ = false;
  }
}

void DeliveryQueue::KeepMemoryBound() {
  // Readings that are in the store need not stay in memory beyond a batch: they are read back.
  if (store_ && !store_failing_ && !unloaded_ && pending_.size() > 2 * settings_.load_batch) {
    const std::size_t keep = settings_.load_batch;
    std::deque<Entry> young;
    for (std::size_t i = keep; i < pending_.size(); ++i) {
      if (!pending_[i].stored) young.push_back(std::move(pending_[i]));
    }
    loaded_upto_ = pending_[keep - 1].r.seq;
    pending_.resize(keep);
    to_store_ = std::move(young);
    unloaded_ = true;
  }

  // What is only in memory (no store, or a store that fails) is bounded: the oldest goes.
  std::uint64_t evicted = 0;
  while (memory_bytes_ > settings_.memory_bytes) {
    auto it =
        std::find_if(pending_.begin(), pending_.end(), [](const Entry& e) { return !e.stored; });
    if (it != pending_.end()) {
      memory_bytes_ -= SizeOf(*it);
      pending_.erase(it);
    } else if (!to_store_.empty()) {
      memory_bytes_ -= SizeOf(to_store_.front());
      to_store_.pop_front();
    } else {
      break;  // all of it in flight
    }
    ++evicted;
  }
  evicted_unreported_ += evicted;
  CountEvicted(evicted);
}

void DeliveryQueue::Report() {
  if (catching_up_ && !away_ && inflight_.empty() && pending_.empty() && to_store_.empty() &&
      !unloaded_) {
    catching_up_ = false;
    support::log::Warnf("queue drained: {} {} delivered after the outage", delivered_since_back_,
                        Readings(delivered_since_back_));
    delivered_since_back_ = 0;
  }
}

std::optional<Clock::time_point> DeliveryQueue::OldestInMemoryOnly() const {
  // Each list is in the order the readings were made; read-back ones (in the store) lead.
  std::optional<Clock::time_point> oldest;
  auto first = [&](const Entry& e) {
    if (!e.stored && (!oldest || e.made < *oldest)) oldest = e.made;
    return !e.stored;
  };
  for (const InFlight& f : inflight_) {
    if (first(f.e)) break;
  }
  for (const Entry& e : pending_) {
    if (first(e)) break;
  }
  if (!to_store_.empty()) first(to_store_.front());
  return oldest;
}

support::Deadline DeliveryQueue::NextWake() const {
  support::Deadline wake = support::kNoDeadline;
  if (away_ && (!pending_.empty() || unloaded_)) wake = std::min(wake, retry_at_);
  if (!store_) return wake;
  if (!delivered_stored_.empty()) wake = std::min(wake, removes_at_);
  if (const auto oldest = OldestInMemoryOnly()) {
    wake = std::min(wake, std::max(*oldest + settings_.persist_after, next_write_));
  }
  return wake;
}

std::uint64_t DeliveryQueue::Backlog() const {
  std::uint64_t n = inflight_.size() + pending_.size() + to_store_.size();
  if (unloaded_ && store_) {
    // The store also holds the readings read back from it that are in memory.
    std::uint64_t in_memory = 0;
    for (const InFlight& f : inflight_) in_memory += f.e.stored ? 1 : 0;
    for (const Entry& e : pending_) in_memory += e.stored ? 1 : 0;
    const std::uint64_t stored = store_->Count();
    n += stored > in_memory ? stored - in_memory : 0;
  }
  return n;
}

}  // namespace app
