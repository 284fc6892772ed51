#pragma once

// Listener: finds sensor hubs and hands each one, opened and wrapped in a ZarnbusUsb, to the
// application's per-hub function, which runs on a thread of its own. Every 500 ms it enumerates
// the HID devices with its vendor and product id, keeps those that pass its filters and that it
// does not hold yet, and opens them. A hub is released when its per-hub function returns, so a
// hub that is still attached (or plugged in again) is opened anew at a later scan.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "support/sync.hpp"
#include "usb/hid.hpp"
#include "usb/zarnbus_usb.hpp"

namespace usb {

class Listener;

// The listener for sensor hubs: vendor id 1155 (0x0483), product id 41828 (0xA364), product
// string "Tk9". Not running until Start.
std::shared_ptr<Listener> CreateListener();
// A listener for the given ids, with the product filter holding "Tk9" and no other filter.
std::shared_ptr<Listener> CreateListenerID(std::uint16_t vid, std::uint16_t pid);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static constexpr std::uint16_t kVendorID = 1155;
  static constexpr std::uint16_t kProductID = 41828;
  static constexpr const char* kProduct = "Tk9";
  static constexpr std::chrono::milliseconds kScanInterval{500};

  using PerHubFunc = std::function<void(std::shared_ptr<ZarnbusUsb>)>;
  using OnRemoveFunc = std::function<void(const std::shared_ptr<ZarnbusUsb>&, const std::string&)>;
  using FilterFunc = std::function<bool(const DeviceInfo&)>;

  // Use CreateListener or CreateListenerID.
  Listener(std::uint16_t vid, std::uint16_t pid);

  // Filters. All comparisons are exact. They are set before Start and only read afterwards.
  void AddProduct(const std::string& product) { pMap_.insert(product); }
  void RemoveProduct(const std::string& product) { pMap_.erase(product); }
  void AddPathToFilter(const std::string& path) { fpMap_.insert(path); }
  void RemovePathFromFilter(const std::string& path) { fpMap_.erase(path); }
  void AddSerialToFilter(const std::string& serial) { fsMap_.insert(serial); }
  void RemoveSerialFromFilter(const std::string& serial) { fsMap_.erase(serial); }
  // Extra filter and removal callback; the program uses neither. Set before Start.
  void SetFilterFunc(FilterFunc f) { fFunc_ = std::move(f); }
  void SetOnRemove(OnRemoveFunc f) { onRm_ = std::move(f); }

  // Starts the scanning thread and returns at once. `perHub` runs once per opened hub, on a
  // thread of its own, and returns when the application is done with the hub. Call once.
  void Start(PerHubFunc perHub);
  // Asks the scanning thread to end at the start of its next scan and, when it runs, waits for
  // its answer. Hubs already handed out keep running until their functions return.
  void Stop();

  // Whether `path` is held (open, its per-hub function not returned yet). Any thread. Once it
  // turns false the listener no longer references the hub's link.
  bool Holds(const std::string& path) const;

 private:
  void run(PerHubFunc perHub);
  // One scan; false once a stop request was seen.
  bool scan(const PerHubFunc& perHub);
  void remove(std::shared_ptr<ZarnbusUsb> link, const std::string& path);

  // The stop request (false) and the scanning thread's answer (true).
  support::Channel<bool> ch_{1};
  support::Signal stopped_;  // closed once the answer stands in ch_
  std::atomic<bool> started_{false};

  // Constant after construction.
  const std::uint16_t vid_;
  const std::uint16_t pid_;
  // Written before Start only.
  std::set<std::string> pMap_;
  std::set<std::string> fpMap_;
  std::set<std::string> fsMap_;
  FilterFunc fFunc_;
  OnRemoveFunc onRm_;

  // Held for each lookup, insertion and deletion only, never around a call out.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ZarnbusUsb>> devices_;  // Protected by mu_.
};

}  // namespace usb
