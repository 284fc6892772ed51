#include "app/publish/delivery_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "queue/reading_store.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// A broker seen through the client: it acknowledges at once, refuses everything as a client
// without a connection does, or holds the tokens for the test to end.
class FakeBroker final : public MessageSink {
 public:
  enum class Mode { kAck, kRefuse, kHold };

  mqtt::Token Publish(std::string_view topic, std::string_view payload) override {
    const std::lock_guard<std::mutex> lock(mu_);
    if (mode_ == Mode::kRefuse) {
      ++refused_;
      return mqtt::Token::Failed(support::Error::New("not connected"));
    }
    mqtt::Token t;
    if (mode_ == Mode::kAck) {
      received_.push_back(std::string(topic) + " " + std::string(payload));
      t.Complete();
    } else {
      held_.push_back({std::string(topic) + " " + std::string(payload), t});
    }
    return t;
  }

  void SetMode(Mode m) {
    const std::lock_guard<std::mutex> lock(mu_);
    mode_ = m;
  }
  // Ends every held token: acknowledged (they count as received) or given up. With `pause`,
  // one at a time, as a client on its own thread may while the queue looks at them.
  void EndHeld(bool ack, std::chrono::milliseconds pause = {}) {
    std::vector<std::pair<std::string, mqtt::Token>> held;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      held.swap(held_);
    }
    for (auto& [text, token] : held) {
      if (ack) {
        const std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(text);
      }
      token.Complete(ack ? support::Error() : support::Error::New("connection lost"));
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  std::vector<std::string> Received() {
    const std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  std::size_t Held() {
    const std::lock_guard<std::mutex> lock(mu_);
    return held_.size();
  }
  int Refused() {
    const std::lock_guard<std::mutex> lock(mu_);
    return refused_;
  }

 private:
  std::mutex mu_;
  Mode mode_ = Mode::kAck;
  std::vector<std::string> received_;
  std::vector<std::pair<std::string, mqtt::Token>> held_;
  int refused_ = 0;
};

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class DeliveryQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zarn-delivery-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<queue::ReadingStore> OpenStore(std::uint64_t max_bytes = 64'000'000) {
    auto s = queue::ReadingStore::Open(dir_.string(), max_bytes, [](std::string_view) {});
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Readings of three sensors, interleaved as their loops make them.
  static std::vector<std::string> Readings(int from, int to) {
    std::vector<std::string> r;
    for (int i = from; i < to; ++i)
      r.push_back("s" + std::to_string(i % 3) + " " + std::to_string(i));
    return r;
  }
  static void PublishAll(DeliveryQueue& q, const std::vector<std::string>& readings) {
    for (const std::string& r : readings) {
      const auto sp = r.find(' ');
      EXPECT_FALSE(q.Publish(r.substr(0, sp), r.substr(sp + 1)).Error());
    }
  }

  std::filesystem::path dir_;
};

TEST_F(DeliveryQueueTest, AHealthyBrokerGetsEveryReadingInOrderAndNothingIsStored) {
  FakeBroker broker;
  {
    DeliveryQueue q(broker, OpenStore());
    PublishAll(q, Readings(0, 300));
    ASSERT_TRUE(WaitFor([&] { return q.Snapshot().delivered == 300; }));
    q.Close(support::After(1s));
    EXPECT_EQ(q.Snapshot().waiting, 0u);
  }
  EXPECT_EQ(broker.Received(), Readings(0, 300));
  EXPECT_EQ(OpenStore()->Count(), 0u);
}

// The outage table: readings made while the broker is away arrive once it is back, before the
// newer ones, whichever way they waited.
TEST_F(DeliveryQueueTest, ReadingsOfAnOutageArriveAfterItInTheOrderTheyWereMade) {
  struct Case {
    const char* name;
    bool store;
    std::size_t load_batch;  // small: the store holds more than memory, and is read back
  };
  for (const Case& c : {Case{"memory only", false, 512}, Case{"with the store", true, 512},
                        Case{"read back in batches", true, 8}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    testing::LogCapture log;
    FakeBroker broker;
    DeliverySettings s;
    s.persist_after = 5ms;
    s.retry_every = 5ms;
    s.load_batch = c.load_batch;
    s.window = 4;
    std::optional<DeliveryQueue> q;
    q.emplace(broker, c.store ? OpenStore() : nullptr, s);
    PublishAll(*q, Readings(0, 10));
    ASSERT_TRUE(WaitFor([&] { return q->Snapshot().delivered == 10; }));

    broker.SetMode(FakeBroker::Mode::kRefuse);
    PublishAll(*q, Readings(10, 200));
    ASSERT_TRUE(WaitFor([&] { return broker.Refused() > 2; }));
    std::this_thread::sleep_for(30ms);  // long enough to be stored
    broker.SetMode(FakeBroker::Mode::kAck);
    // New readings keep coming while the backlog drains.
    for (int i = 200; i < 260; i += 10) {
      PublishAll(*q, Readings(i, i + 10));
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(WaitFor([&] { return q->Snapshot().delivered == 260; }));
    q->Close(support::After(1s));
    EXPECT_EQ(broker.Received(), Readings(0, 260));
    EXPECT_EQ(q->Snapshot().evicted, 0u);
    const auto lines = log.Lines();
    const auto has = [&](std::string_view text) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("readings are queued until the broker is back"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("queued readings are being delivered")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("queue drained: ")) << ::testing::PrintToString(lines);
    if (c.store) {
      // The queue keeps its store open (and locked) until it goes.
      q.reset();
      EXPECT_EQ(OpenStore()->Count(), 0u);
    }
  }
}

TEST_F(DeliveryQueueTest, WhatWasNotDeliveredAtTheEndIsDeliveredFirstByTheNextRun) {
  {
    FakeBroker away;
    away.SetMode(FakeBroker::Mode::kHold);
    DeliveryQueue q(away, OpenStore());
    PublishAll(q, Readings(0, 100));
    // In flight and never acknowledged, or never sent: all of it is kept.
    ASSERT_TRUE(WaitFor([&] { return away.Held() > 0; }));
    q.Close(support::After(10ms));
    EXPECT_EQ(q.Snapshot().delivered, 0u);
  }
  EXPECT_EQ(OpenStore()->Count(), 100u);

  FakeBroker back;
  DeliveryQueue q(back, OpenStore());
  PublishAll(q, Readings(100, 120));
  ASSERT_TRUE(WaitFor([&] { return q.Snapshot().delivered == 120; }));
  q.Close(support::After(1s));
  EXPECT_EQ(back.Received(), Readings(0, 120));
}

TEST_F(DeliveryQueueTest, ReadingsTheClientGaveUpAreSentAgainFirst) {
  // All at once, and one at a time while the queue takes each back as it ends.
  for (const auto pause : {0ms, 3ms}) {
    SCOPED_TRACE(pause.count());
    FakeBroker broker;
    broker.SetMode(FakeBroker::Mode::kHold);
    DeliverySettings s;
    s.retry_every = 5ms;
    DeliveryQueue q(broker, nullptr, s);
    PublishAll(q, Readings(0, 20));
    ASSERT_TRUE(WaitFor([&] { return broker.Held() == 20; }));
    broker.SetMode(FakeBroker::Mode::kAck);
    broker.EndHeld(/*ack=*/false, pause);
    PublishAll(q, Readings(20, 30));
    ASSERT_TRUE(WaitFor([&] { return q.Snapshot().delivered == 30; }));
    q.Close(support::After(1s));
    EXPECT_EQ(broker.Received(), Readings(0, 30));
  }
}

TEST_F(DeliveryQueueTest, BeyondItsBoundTheOldestReadingsAreEvictedAndReportedOnce) {
  testing::LogCapture log;
  FakeBroker broker;
  broker.SetMode(FakeBroker::Mode::kRefuse);
  DeliverySettings s;
  s.retry_every = 5ms;
  s.memory_bytes = 100;  // ten readings of "s0 12345678"-sized bytes
  DeliveryQueue q(broker, nullptr, s);
  std::vector<std::string> readings;
  for (int i = 0; i < 50; ++i) readings.push_back("s0 " + std::to_string(10'000'000 + i));
  PublishAll(q, readings);
  ASSERT_TRUE(WaitFor([&] { return q.Snapshot().evicted >= 40; }));
  broker.SetMode(FakeBroker::Mode::kAck);
  ASSERT_TRUE(WaitFor([&] { return q.Snapshot().waiting == 0; }));
  q.Close(support::After(1s));
  const auto got = broker.Received();
  ASSERT_FALSE(got.empty());
  // The newest are kept, in order.
  EXPECT_EQ(got.back(), readings.back());
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got.size() + q.Snapshot().evicted, 50u);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("queue full: ") != std::string::npos; }),
            1)
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace app
