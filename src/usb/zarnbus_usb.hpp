#pragma once

// ZarnbusUsb: the bus transport over one opened HID sensor hub.
//
// The link has no thread of its own, so an idle hub costs nothing: a Transfer writes the request
// frame as an output report (the packed frame as it is, no report-id byte in front) and then
// waits in the device's read for the answer, which it takes the moment it arrives. Between
// transfers nobody reads; the listener calls CheckIdle at each of its scans, which drops the
// reports that came while nobody asked (a hub sends them after a glitch, or late after a
// time-out) and notices a hub that went away. Either way, a failed read closes the link and
// calls the close callback once.
//
// Every call on the device runs under the link's lock, so the device is never used by two
// threads at once and never used after it is closed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "usb/hid.hpp"
#include "zarnbus/bus.hpp"
#include "zarnbus/packet.hpp"

namespace usb {

class ZarnbusUsb;

// Wraps the open `device` into a link, open at once. Never null.
std::shared_ptr<ZarnbusUsb> NewZarnbusUsb(std::unique_ptr<HidDevice> device);

class ZarnbusUsb final : public zarnbus::Bus {
 public:
  static constexpr std::size_t kReportSize = 64;
  static constexpr std::chrono::milliseconds kTransferTimeout{200};
  // A hub that floods reports cannot keep one CheckIdle or Transfer reading for ever; the rest
  // waits for the next look.
  static constexpr int kMaxDroppedPerLook = 64;

  // Use NewZarnbusUsb.
  explicit ZarnbusUsb(std::unique_ptr<HidDevice> device);
  // Closes the link if it is still open.
  ~ZarnbusUsb() override;

  // Writes `request` and waits up to 200 ms for the next input report. Reports that were waiting
  // before the request was written answer nothing and are dropped first. Errors (each a new
  // value, known by its text): "hid device closed", "rx timeout" (also when the hub goes away
  // meanwhile; the link is then closed), "rx error", and "rx error: <cause>" wrapping the
  // decoder's ErrPackage. A response whose checksum failed, or that carries another sequence
  // number, comes back without error. Transfers on one link run one at a time; any thread may
  // call.
  zarnbus::RxPkgResult Transfer(const zarnbus::ZarnTxPkg& request) override;
  // Does nothing on an open link; logs an error on a closed one, which stays closed.
  void Open() override;
  // Closes the link: runs the close callback and closes the device before it returns. Waits
  // for a Transfer in progress to end. Not from inside the close callback.
  void Close() override;
  bool IsOpen() const override;
  // Stores the close callback, replacing an earlier one. It runs with the link's lock held, on
  // the thread that notices the close, so it must not call back into the link.
  void OnClose(CloseCallback callback) override;
  // The device path, or empty once closed.
  std::string Path() const override;
  // The device's enumeration record, or none once closed.
  std::optional<usb::DeviceInfo> DeviceInfo() const;
  // Looks after the link between transfers, without waiting for the device: drops the reports
  // that arrived while no Transfer waited for one (each logged at debug level with its bytes),
  // and closes the link when the device has gone. For the link's user: waits for a Transfer
  // that another thread runs.
  void CheckIdle() override;
  // The same for an onlooker (the listener's scans): a link busy with a Transfer is left alone,
  // as that Transfer sees the same.
  void CheckIdleUnlessBusy();

 private:
  // With the lock held: CheckIdle's work.
  void checkIdleLocked();
  // With the lock held and the device open. Reads what the device holds without waiting and
  // drops it; returns false when a read failed, the link then being closed.
  bool dropUnclaimedLocked();
  // With the lock held and the device open: logs the failed read and closes the link.
  void readFailedLocked(const support::Error& err);
  // With the lock held and the device open: the close callback, then the device's close.
  void closeLocked();

  // Constant after construction.
  const std::string serial_;  // the hub's USB serial number as log lines show it (log::Shown)

  // Held through a whole Transfer (up to 200 ms) and through the close, callback included.
  mutable std::mutex lock_;
  // Protected by lock_.
  std::unique_ptr<HidDevice> hid_;  // null once closed
  CloseCallback onClose_;
  std::uint64_t crcMismatches_ = 0;  // answers used despite a checksum mismatch
};

}  // namespace usb
