#pragma once

// ZarnbusUsb: the bus transport over one opened HID sensor hub.
//
// Each link has a worker thread, the only code that reads from and writes to the device. It
// writes each request frame as an output report (the packed frame as it is, no report-id byte
// in front), polls input reports with 10 ms time-outs, and hands each decoded report to the
// waiting Transfer. When a read fails (the hub was unplugged) or Close is called, the worker ends
// and closes the link, calling the close callback once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/error.hpp"
#include "support/sync.hpp"
#include "usb/hid.hpp"
#include "zarnbus/bus.hpp"
#include "zarnbus/packet.hpp"

namespace usb {

class ZarnbusUsb;

// Wraps the open `device` into a link and starts its worker at once. Never null.
std::shared_ptr<ZarnbusUsb> NewZarnbusUsb(std::unique_ptr<HidDevice> device);

class ZarnbusUsb final : public zarnbus::Bus {
 public:
  static constexpr std::size_t kReportSize = 64;
  static constexpr int kReadTimeoutMs = 10;
  static constexpr std::chrono::milliseconds kTransferTimeout{200};

  // Use NewZarnbusUsb.
  explicit ZarnbusUsb(std::unique_ptr<HidDevice> device);
  // Closes the link if it is still open and joins the worker.
  ~ZarnbusUsb() override;

  // Sends `request` to the worker and waits up to 200 ms for the next input report. Errors
  // (each a new value, known by its text): "hid device closed", "tx error", "rx timeout",
  // "rx error", and "rx error: <cause>" wrapping the decoder's ErrPackage. A response whose
  // checksum failed, or that carries another sequence number, comes back without error.
  // Transfers on one link run one at a time; any thread may call.
  zarnbus::RxPkgResult Transfer(const zarnbus::ZarnTxPkg& request) override;
  // Does nothing on an open link; logs an error on a closed one, which stays closed.
  void Open() override;
  // Shuts the link down and returns once the worker has begun its close (the callback and the
  // device's close may still be running; IsOpen, which waits for the lock, then reports false).
  // Any thread but the worker, and not from inside the close callback.
  void Close() override;
  bool IsOpen() const override;
  // Stores the close callback, replacing an earlier one. It runs on the worker with the link's
  // lock held, so it must not call back into the link.
  void OnClose(CloseCallback callback) override;
  // The device path, or empty once closed.
  std::string Path() const override;
  // The device's enumeration record, or none once closed.
  std::optional<usb::DeviceInfo> DeviceInfo() const;
  // Whether the worker is offering a response that no Transfer has claimed (it then waits for
  // the next Transfer to drop it, or for Close). For diagnostics and tests.
  bool HoldsResponse() const { return rxChan_.Size() > 0; }

 private:
  // One item from the worker: the decoded response (if any) and the decoder's error (if any).
  struct rxChanPkg {
    std::optional<zarnbus::ZarnRxPkg> Pkg;
    support::Error Err;
  };
  using TxChan = support::Channel<zarnbus::ZarnTxPkg>;

  void runIoWorker(std::shared_ptr<TxChan> tx);
  void ioWorker(std::shared_ptr<TxChan> tx);
  void close();

  // Constant after construction.
  const std::string serial_;  // the hub's USB serial number, for log lines
  HidDevice* const dev_;      // the device, for the worker's reads and writes

  // The hand-over channel has its own lock; it is closed (once) by the worker's close.
  support::Channel<rxChanPkg> rxChan_{0};

  // Lock order: lock_, then the channels' own locks. lock_ is held through a whole Transfer
  // (up to 200 ms) and by the worker's close, including the close callback.
  mutable std::mutex lock_;
  // Protected by lock_.
  std::unique_ptr<HidDevice> hid_;  // null once closed
  std::shared_ptr<TxChan> txChan_;  // capacity 1; closed and dropped when the link shuts down
  CloseCallback onClose_;

  // Declared last: started when everything above exists, joined before it goes.
  std::thread worker_;
};

}  // namespace usb
