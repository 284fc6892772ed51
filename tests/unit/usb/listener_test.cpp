// The device listener over simulated hubs: filters, one open per held hub, reopening, open
// failures and stopping. A scan happens every 500 ms; the tests count scans through the
// simulator's enumeration counter instead of sleeping.

#include "usb/listener.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/sync.hpp"
#include "usb_fixture.hpp"

namespace {

using usbtest::WaitUntil;

// Three hubs: two sensor hubs and one with another product string.
const char* kHubs = R"({"hubs": [
  {"path": "p-1", "serial": "111"},
  {"path": "p-2", "serial": "222"},
  {"path": "p-3", "serial": "333", "product": "Tk9 "}]})";

// Per-hub function of the tests: records the path of each hub it gets, holds the hub until
// released or the listener stops, then closes its link as the program's per-hub function does.
struct Hubs {
  std::mutex mu;
  std::multiset<std::string> paths;
  support::Signal release;
  std::atomic<int> running{0};

  usb::Listener::PerHubFunc Func() {
    return [this](std::shared_ptr<usb::ZarnbusUsb> link, const support::Context& stop) {
      ++running;
      {
        std::lock_guard<std::mutex> lk(mu);
        paths.insert(link->Path());
      }
      support::WaitAny({&release, &stop.Done()});
      link->Close();
      --running;
    };
  }
  std::multiset<std::string> Paths() {
    std::lock_guard<std::mutex> lk(mu);
    return paths;
  }
};

class ListenerTest : public usbtest::UsbTest {
 protected:
  void TearDown() override {
    if (listener_) listener_->Stop();
    hubs_.release.Close();
    // Every per-hub function has returned and released its hub before the next test.
    EXPECT_TRUE(WaitUntil([&] { return hubs_.running.load() == 0; }));
    for (const char* p : {"p-1", "p-2", "p-3"}) {
      EXPECT_TRUE(WaitUntil([&] { return !listener_ || !listener_->Holds(p); }));
    }
    usbtest::UsbTest::TearDown();
  }

  // Starts the listener and waits until it has finished `scans` whole scans.
  void RunScans(unsigned long scans) {
    listener_->Start(hubs_.Func());
    // Enumeration n + 1 begins only after scan n has opened all it would.
    ASSERT_TRUE(WaitUntil([&] { return hubsim_enumerate_count() >= scans + 1; }));
  }

  std::unique_ptr<usb::Listener> listener_ = usb::CreateListener();
  Hubs hubs_;
};

TEST_F(ListenerTest, FiltersChooseTheHubs) {
  struct Row {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> serials;
    bool no_product;
    std::multiset<std::string> opened;
  };
  const Row rows[] = {
      {"no filter takes every sensor hub", {}, {}, false, {"p-1", "p-2"}},
      {"path filter", {"p-2"}, {}, false, {"p-2"}},
      {"serial filter", {}, {"111"}, false, {"p-1"}},
      {"either filter matches", {"p-1"}, {"222"}, false, {"p-1", "p-2"}},
      {"product string must match exactly", {"p-3"}, {"333"}, false, {}},
      {"empty product filter opens nothing", {}, {}, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Load(kHubs);
    auto listener = usb::CreateListener();
    for (const auto& p : row.paths) listener->AddPathToFilter(p);
    for (const auto& s : row.serials) listener->AddSerialToFilter(s);
    if (row.no_product) listener->RemoveProduct("Tk9");
    Hubs hubs;
    listener->Start(hubs.Func());
    ASSERT_TRUE(WaitUntil([] { return hubsim_enumerate_count() >= 2; }));
    std::multiset<std::string> held;
    for (const char* p : {"p-1", "p-2", "p-3"}) {
      if (listener->Holds(p)) held.insert(p);
      EXPECT_EQ(hubsim_open_count(p), row.opened.count(p)) << p;
    }
    EXPECT_EQ(held, row.opened);
    EXPECT_TRUE(WaitUntil([&] { return hubs.Paths() == row.opened; }));
    listener->Stop();
    hubs.release.Close();
    ASSERT_TRUE(WaitUntil([&] { return hubs.running.load() == 0; }));
    for (const char* p : {"p-1", "p-2", "p-3"}) {
      ASSERT_TRUE(WaitUntil([&] { return !listener->Holds(p); }));
      ASSERT_TRUE(WaitUntil([&] { return hubsim_open_handles(p) == 0; }));
    }
  }
}

TEST_F(ListenerTest, HeldHubIsNotOpenedAgain) {
  Load(kHubs);
  listener_->AddPathToFilter("p-1");
  RunScans(3);
  EXPECT_EQ(hubsim_open_count("p-1"), 1u);
  EXPECT_TRUE(WaitUntil([&] { return hubs_.Paths() == std::multiset<std::string>{"p-1"}; }));
  EXPECT_TRUE(listener_->Holds("p-1"));
  EXPECT_EQ(Log().Count("DEBUG: start listener"), 1);
  EXPECT_EQ(Log().Count("DEBUG: opened: {p-1 1155 41828 256 111 Zarn Sensors Tk9 65280 1 0 usb}"),
            1);
}

TEST_F(ListenerTest, HubIsReopenedAfterItsFunctionReturns) {
  Load(kHubs);
  listener_->AddSerialToFilter("222");
  std::mutex mu;
  std::vector<std::shared_ptr<usb::ZarnbusUsb>> links;
  std::atomic<int> calls{0};
  listener_->Start([&](std::shared_ptr<usb::ZarnbusUsb> link, const support::Context& stop) {
    {
      std::lock_guard<std::mutex> lk(mu);
      links.push_back(link);
    }
    if (++calls >= 3) support::WaitAny({&hubs_.release, &stop.Done()});
    link->Close();
  });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_NE(links[0], links[1]);
  EXPECT_NE(links[1], links[2]);
  EXPECT_GE(hubsim_open_count("p-2"), 3u);
  hubs_.release.Close();
}

TEST_F(ListenerTest, UnpluggedHubIsReleasedAndFoundAgain) {
  // Nothing is asked of the hubs here, so only the scans' look at the idle links can notice
  // the unplug; the second hub also keeps sending reports that nobody asked for.
  struct Row {
    const char* name;
    const char* scenario;
  };
  const Row rows[] = {
      {"quiet hub", R"({"hubs": [{"path": "p-1", "serial": "111"}]})"},
      {"hub sending unasked reports", R"({"hubs": [{"path": "p-1", "serial": "111",
          "faults": [{"kind": "unsolicited", "every_ms": 30}]}]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Load(row.scenario);
    auto listener = usb::CreateListener();
    // A per-hub function in the manner of the program's: it runs until its hub goes away.
    std::atomic<int> calls{0};
    listener->Start([&](std::shared_ptr<usb::ZarnbusUsb> link, const support::Context& stop) {
      ++calls;
      support::Signal gone;
      link->OnClose([&] { gone.Close(); });
      if (!link->IsOpen()) gone.Close();  // closed before the callback was stored
      support::WaitAny({&gone, &stop.Done()});
      link->Close();
    });
    ASSERT_TRUE(WaitUntil([&] { return listener->Holds("p-1"); }));
    ASSERT_EQ(hubsim_set_plugged("p-1", 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return !listener->Holds("p-1"); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(Log().Count("ERROR: [111] hidapi: device disconnected, close loop"), 1);
    ASSERT_EQ(hubsim_set_plugged("p-1", 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
    ASSERT_EQ(hubsim_set_plugged("p-1", 0), 0);  // lets the second call return
    EXPECT_TRUE(WaitUntil([&] { return !listener->Holds("p-1"); }));
    listener->Stop();
    Log().Clear();
  }
}

TEST_F(ListenerTest, OpenFailureIsLoggedOncePerScan) {
  Load(R"({"hubs": [{"path": "p-1", "serial": "111",
                     "faults": [{"kind": "open_fails", "count": 3}]}]})");
  RunScans(1);
  ASSERT_TRUE(WaitUntil([&] { return hubs_.running.load() == 1; }));
  // Three scans failed to open it, one line each, then the fourth opened it.
  EXPECT_EQ(hubsim_failed_open_count("p-1"), 3u);
  EXPECT_GE(hubsim_enumerate_count(), 4u);
  EXPECT_EQ(Log().Count("DEBUG: error opening device: hidapi: failed to open device"), 3);
  EXPECT_EQ(hubsim_open_count("p-1"), 1u);
}

TEST_F(ListenerTest, StopEndsTheScans) {
  Load(kHubs);
  listener_->AddPathToFilter("p-1");
  RunScans(1);
  listener_->Stop();
  const unsigned long scans = hubsim_enumerate_count();
  // Plugging in a hub that passes the filter: nothing scans any more to find it.
  Load(R"({"hubs": [{"path": "p-1", "serial": "111"}, {"path": "p-9", "serial": "999"}]})");
  EXPECT_LE(hubsim_enumerate_count(), scans);

  // A stop requested before the start ends the listener at its first scan.
  auto early = usb::CreateListener();
  early->Stop();
  Hubs hubs;
  early->Start(hubs.Func());
  early->Stop();
  EXPECT_TRUE(hubs.Paths().empty());
  EXPECT_EQ(hubsim_open_count("p-9"), 0u);
  hubs.release.Close();
}

}  // namespace
