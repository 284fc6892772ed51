#pragma once

// Listener: finds sensor hubs and hands each one, opened and wrapped in a ZarnbusUsb, to the
// application's per-hub function, which runs on a thread of its own. Every 500 ms it enumerates
// the HID devices with its vendor and product id, keeps those that pass its filters and that it
// does not hold yet, and opens them. A hub is released when its per-hub function returns, so a
// hub that is still attached (or plugged in again) is opened anew at a later scan. Each scan
// also looks after the links it holds (ZarnbusUsb::CheckIdle), which is how a hub unplugged
// while its link is idle is noticed within a scan, without a thread or a timer per hub.
//
// Threads: the listener owns its scanning thread and every per-hub thread. A per-hub thread is
// counted before it starts; the scanning thread joins those whose function has returned at its
// next scan, and Stop joins the rest. Shutdown order (Stop): cancel the stop context that the
// scans and the per-hub functions watch, join the scanning thread (so no hub is opened any
// more), then join every per-hub thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/sync.hpp"
#include "usb/hid.hpp"
#include "usb/zarnbus_usb.hpp"

namespace usb {

class Listener;

// The listener for sensor hubs: vendor id 1155 (0x0483), product id 41828 (0xA364), product
// string "Tk9". Not running until Start.
std::unique_ptr<Listener> CreateListener();
// A listener for the given ids, with the product filter holding "Tk9" and no other filter.
std::unique_ptr<Listener> CreateListenerID(std::uint16_t vid, std::uint16_t pid);

class Listener {
 public:
  static constexpr std::uint16_t kVendorID = 1155;
  static constexpr std::uint16_t kProductID = 41828;
  static constexpr const char* kProduct = "Tk9";
  static constexpr std::chrono::milliseconds kScanInterval{500};

  // The application's function for one opened hub. It runs on the hub's own thread and must
  // return soon after `stop` is cancelled (Stop waits for it).
  using PerHubFunc =
      std::function<void(std::shared_ptr<ZarnbusUsb> link, const support::Context& stop)>;

  // Use CreateListener or CreateListenerID.
  Listener(std::uint16_t vid, std::uint16_t pid);
  // Stops and joins every thread of the listener.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Filters. All comparisons are exact. They are set before Start and only read afterwards.
  void AddProduct(const std::string& product) { pMap_.insert(product); }
  void RemoveProduct(const std::string& product) { pMap_.erase(product); }
  void AddPathToFilter(const std::string& path) { fpMap_.insert(path); }
  void RemovePathFromFilter(const std::string& path) { fpMap_.erase(path); }
  void AddSerialToFilter(const std::string& serial) { fsMap_.insert(serial); }
  void RemoveSerialFromFilter(const std::string& serial) { fsMap_.erase(serial); }

  // Starts the scanning thread and returns at once. `perHub` runs once per opened hub, on a
  // thread of its own. Call once, from the thread that owns the listener.
  void Start(PerHubFunc perHub);
  // Cancels the scans and the per-hub functions and joins every thread of the listener. A stop
  // before Start ends the listener at its first scan. Safe to call more than once; call from
  // the owning thread, never from a per-hub function.
  void Stop();

  // Whether `path` is held (open, its per-hub function not returned yet). Any thread. Once it
  // turns false the listener no longer references the hub's link.
  bool Holds(const std::string& path) const;

  // When the scanning thread last finished a round (scan and look after the links it holds);
  // the start time until the first round ends. Any thread: shows that the thread goes on.
  support::Deadline LastRound() const {
    return support::Deadline(support::Clock::duration(last_round_.load(std::memory_order_relaxed)));
  }

 private:
  // A per-hub thread; `finished` turns true as the thread's last step, so joining it then
  // waits for nothing.
  struct Worker {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void run();
  void stampRound();
  // Lets every held link drop unclaimed reports and notice a hub that went away.
  void checkIdleLinks();
  void scan();
  // Joins and forgets the per-hub threads whose function has returned.
  void reapFinished();
  void remove(std::shared_ptr<ZarnbusUsb> link, const std::string& path);

  // Constant after construction.
  const std::uint16_t vid_;
  const std::uint16_t pid_;
  // Written before Start only.
  std::set<std::string> pMap_;
  std::set<std::string> fpMap_;
  std::set<std::string> fsMap_;
  PerHubFunc perHub_;

  // Cancelled by Stop; watched by the scans and handed to every per-hub function.
  support::Context stop_;
  std::thread scanner_;                             // started by Start, joined by Stop
  std::atomic<support::Clock::rep> last_round_{0};  // see LastRound
  // Used by the scanning thread while it runs, and by Stop once it has joined that thread.
  std::list<Worker> workers_;

  // Held for each lookup, insertion and deletion only, never around a call out.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ZarnbusUsb>> devices_;  // Protected by mu_.
};

}  // namespace usb
