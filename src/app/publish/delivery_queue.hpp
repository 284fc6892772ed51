#pragma once

// At-least-once delivery of readings (publish --qos 1, with --queue DIR also across outages,
// restarts and power cuts).
//
// Every reading gets a sequence number when it is made and is delivered in that order: a
// consumer that keeps the last message of a topic as the current state must never see an old
// reading overtake a newer one. One thread of the queue's own hands readings to `out` (QoS 1:
// their tokens end on the broker's acknowledgement), keeping at most a window of them
// unacknowledged. What cannot go out now waits:
// - in memory while it is young: with a healthy broker nothing is written to disk, which on the
//   SD cards of the target boxes is wear for nothing;
// - in the store (when there is one) once it has waited longer than `persist_after`, in
//   batches, and at the end of the program. While the store holds readings that are not in
//   memory, newer readings go to the store behind them and come back in order.
// A reading is removed from the store once the broker acknowledged it; a crash in between only
// delivers it twice. When the store refuses writes (a full disk), readings wait in memory up to
// `memory_bytes`; beyond that, and beyond the store's own size, the oldest are evicted and
// counted. The sensors' loops never wait for the broker or the disk: Publish only hands over.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/publish/acquisition.hpp"
#include "mqtt/token.hpp"
#include "queue/reading_store.hpp"
#include "support/sync.hpp"

namespace app {

struct DeliverySettings {
  // Readings handed to the client and not yet acknowledged, at most.
  std::size_t window = 64;
  std::size_t window_bytes = 512 * 1024;
  // Readings waiting in memory and not in the store, at most (in payload and topic bytes).
  std::uint64_t memory_bytes = 4 * 1024 * 1024;
  // A reading waiting this long goes to the store: what a power cut can still take.
  std::chrono::milliseconds persist_after{1000};
  // While the broker is away, how often a delivery is tried again.
  std::chrono::milliseconds retry_every{250};
  // Readings read back from the store at a time.
  std::size_t load_batch = 512;
};

class DeliveryQueue final : public MessageSink {
 public:
  // Delivers through `out`, which must outlive the queue. Without a store (--qos 1 alone) what
  // waits is kept in memory only. A store holding readings of an earlier run delivers them
  // first.
  DeliveryQueue(MessageSink& out, std::unique_ptr<queue::ReadingStore> store,
                DeliverySettings settings = {});
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Takes one reading; never waits for the broker or the disk. The token is ended at once: a
  // reading taken is the queue's to deliver.
  mqtt::Token Publish(std::string_view topic, std::string_view payload) override;

  // Ends the delivery: waits until `deadline` for the readings in flight, then puts everything
  // not delivered into the store (without one, it is counted as lost and said once). Readings
  // published afterwards are lost. Called once the sensors' loops have ended; the destructor
  // calls it with no time to wait when it was not called.
  void Close(support::Deadline deadline);

  struct Counts {
    std::uint64_t delivered = 0;  // acknowledged by the broker
    std::uint64_t evicted = 0;    // dropped to keep the bounds
    std::uint64_t waiting = 0;    // taken and not yet acknowledged, in memory or in the store
  };
  Counts Snapshot() const;

 private:
  struct Entry {
    queue::StoredReading r;
    support::Clock::time_point made{};
    bool stored = false;  // in the store: removed from it once acknowledged
  };
  struct InFlight {
    Entry e;
    mqtt::Token token;
  };

  // Rung by Publish and Close; level-triggered, so that a ring between the deliverer's check
  // and its sleep is not lost.
  class Doorbell final : public support::Watchable {
   public:
    void Ring();
    bool Take() { return rung_.exchange(false, std::memory_order_acq_rel); }
    bool Ready() const override { return rung_.load(std::memory_order_acquire); }

   private:
    std::atomic<bool> rung_{false};
  };

  void Run();
  void Absorb(std::deque<Entry>& taken);
  void Reap();
  // The token the deliverer waits on: the first in flight that is open or acknowledged. One
  // given up waits for the others to end, so waiting on it would only spin.
  const mqtt::Token* FirstToWatch() const;
  void Send(support::Clock::time_point now);
  void Persist(support::Clock::time_point now, bool everything);
  void Load();
  void KeepMemoryBound();
  void Report();
  // The outage's account: a delivery refused or given up, and the first acknowledgement after.
  void GoneAway(const support::Error& err, support::Clock::time_point now);
  void BackAgain();
  // Readings dropped to keep the bounds (or lost at the end): counted, and said once per outage.
  void CountEvicted(std::uint64_t n);
  void ReportEvicted();
  // When the oldest reading that is in memory only was made; none when there is none.
  std::optional<support::Clock::time_point> OldestInMemoryOnly() const;
  support::Deadline NextWake() const;
  std::uint64_t Backlog() const;
  static std::size_t SizeOf(const Entry& e) { return e.r.topic.size() + e.r.payload.size(); }

  MessageSink& out_;
  std::unique_ptr<queue::ReadingStore> store_;
  const DeliverySettings settings_;

  // Shared with the sensors' threads.
  mutable std::mutex mu_;
  std::deque<Entry> incoming_;
  std::uint64_t incoming_bytes_ = 0;
  std::uint64_t next_seq_ = 1;
  bool closing_ = false;
  bool closed_ = false;
  support::Deadline close_deadline_ = support::kNoDeadline;
  Counts counts_;
  std::uint64_t evicted_incoming_ = 0;  // not yet told to the deliverer
  Doorbell bell_;

  // The deliverer's own, in sequence order: in flight, then waiting in memory (`pending_`),
  // then, while `unloaded_`, readings only in the store and the newest on their way there
  // (`to_store_`).
  std::deque<InFlight> inflight_;
  std::size_t inflight_bytes_ = 0;
  bool given_up_waiting_ = false;  // a reading given up waits in flight for the open ones
  std::deque<Entry> pending_;
  std::deque<Entry> to_store_;
  bool unloaded_ = false;
  std::uint64_t loaded_upto_ = 0;                // the largest seq read back from the store
  std::vector<std::uint64_t> delivered_stored_;  // acknowledged, still to remove from the store
  std::uint64_t memory_bytes_ = 0;  // of the entries in memory that are not in the store
  bool store_failing_ = false;
  support::Clock::time_point next_write_{};  // the earliest next write to the store
  support::Clock::time_point removes_at_{};  // when the acknowledged readings are removed
  support::Clock::time_point retry_at_{};

  // The account of an outage, for the log.
  bool away_ = false;         // a delivery failed and none has succeeded since
  bool catching_up_ = false;  // the broker is back and the backlog is still being delivered
  std::uint64_t delivered_since_back_ = 0;
  std::uint64_t evicted_unreported_ = 0;

  std::thread thread_;
};

}  // namespace app
