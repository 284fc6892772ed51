#pragma once

// The thin layer over hidapi: initialisation, enumeration records, and one open device with
// reads and writes that report failures as errors. This file and hid.cpp are the only code that
// knows hidapi; everything above sees DeviceInfo and HidDevice.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"

struct hid_device_;

namespace usb {

// Initialises hidapi. The program calls it once at start-up, before any enumeration; later
// calls do nothing. Its result is not looked at: a failing hidapi shows up as empty scans.
void Init();

// One HID device as the enumeration reports it.
struct DeviceInfo {
  std::string Path;
  std::uint16_t VendorID = 0;
  std::uint16_t ProductID = 0;
  std::uint16_t Release = 0;
  std::string Serial;  // converted from hidapi's wide string to UTF-8
  std::string Manufacturer;
  std::string Product;
  std::uint16_t UsagePage = 0;
  std::uint16_t Usage = 0;
  int Interface = 0;
  int BusType = 0;  // hidapi's bus type number

  // The eleven fields in order between braces, separated by blanks, numbers in decimal and the
  // bus type as its text: "{path 1155 41828 256 720001 Maker Tk9 65280 1 0 usb}".
  std::string String() const;
};

// "usb", "bluetooth", "i2c", "spi", or "unknown".
std::string_view BusTypeString(int bus_type);

// The devices with `vid` and `pid` (0 matches any), in hidapi's order.
std::vector<DeviceInfo> Enumerate(std::uint16_t vid, std::uint16_t pid);

// An open hidapi device with the enumeration record it was opened from. Reads and writes come
// from one thread at a time (the link's lock orders them); Close must not overlap them.
class HidDevice {
 public:
  // Opens `info.Path`; fails with "hidapi: failed to open device".
  static support::Result<std::unique_ptr<HidDevice>> Open(const DeviceInfo& info);

  ~HidDevice();
  HidDevice(const HidDevice&) = delete;
  HidDevice& operator=(const HidDevice&) = delete;

  const DeviceInfo& Info() const { return info_; }

  // Writes one output report; returns the bytes written or "hidapi: <reason>".
  support::Result<int> Write(std::span<const std::uint8_t> report);
  // Reads one input report into `buf`, waiting at most `timeout_ms`; returns the bytes read,
  // 0 on time-out, or "hidapi: <reason>". A read interrupted by a signal is repeated.
  support::Result<int> ReadTimeout(std::span<std::uint8_t> buf, int timeout_ms);
  // Closes the device; later reads and writes fail. Idempotent.
  void Close();

 private:
  HidDevice(hid_device_* dev, DeviceInfo info) : dev_(dev), info_(std::move(info)) {}
  // hidapi's reason for the last failed write, or "hidapi: unknown failure".
  support::Error WriteError() const;
  // The same for the last failed read.
  support::Error ReadError() const;

  hid_device_* dev_;
  const DeviceInfo info_;
};

}  // namespace usb
