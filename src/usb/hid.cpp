/*
 * Wraps the hidapi C library in owned C++ objects and error results. Enumerate copies hidapi's
 * device list into DeviceInfo records, and HidDevice::Open turns the path of one record into a
 * handle that the object owns until Close or its destructor. A null dev_ is the closed state,
 * which Write and ReadTimeout test before they touch hidapi. Failure texts pass through
 * HidapiError, which converts them to UTF-8 and adds the prefix.
 */
#include "usb/hid.hpp"

#include <hidapi.h>

#include <cerrno>
#include <mutex>

namespace usb {
namespace {

// hidapi hands out wide strings (UTF-32 on Linux); the program speaks UTF-8.
std::string Utf8(const wchar_t* w) {
  std::string out;
  if (w == nullptr) return out;
  for (; *w != 0; ++w) {
    auto cp = static_cast<std::uint32_t>(*w);
    // Surrogates and values beyond Unicode become U+FFFD before the length is chosen, so they come
    // out as the three bytes EF BF BD. The unsigned cast above makes a negative wchar_t land here
    // too.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // Two bytes, for example U+00E9: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give
      // A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// hidapi's text for a failure, or "unknown failure" when it has none.
support::Error HidapiError(const wchar_t* text) {
  if (text == nullptr || *text == 0) return support::Error::New("hidapi: unknown failure");
  return support::Error::New("hidapi: " + Utf8(text));
}

}  // namespace

void Init() {
  static std::once_flag once;
  // A concurrent caller waits here until the first hid_init has finished.
  std::call_once(once, [] { (void)hid_init(); });
}

std::string_view BusTypeString(int bus_type) {
  switch (bus_type) {
    case HID_API_BUS_USB:
      return "usb";
    case HID_API_BUS_BLUETOOTH:
      return "bluetooth";
    case HID_API_BUS_I2C:
      return "i2c";
    case HID_API_BUS_SPI:
      return "spi";
    default:
      return "unknown";
  }
}

std::string DeviceInfo::String() const {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {}}}", Path, VendorID, ProductID, Release,
                     Serial, Manufacturer, Product, UsagePage, Usage, Interface,
                     BusTypeString(BusType));
}

std::vector<DeviceInfo> Enumerate(std::uint16_t vid, std::uint16_t pid) {
  std::vector<DeviceInfo> out;
  // Null means no match or a failure; both give an empty vector.
  hid_device_info* list = hid_enumerate(vid, pid);
  for (hid_device_info* i = list; i != nullptr; i = i->next) {
    DeviceInfo d;
    // A std::string cannot be built from a null pointer. The fields are copied because the list is
    // freed below.
    d.Path = i->path != nullptr ? i->path : "";
    d.VendorID = i->vendor_id;
    d.ProductID = i->product_id;
    d.Release = i->release_number;
    d.Serial = Utf8(i->serial_number);
    d.Manufacturer = Utf8(i->manufacturer_string);
    d.Product = Utf8(i->product_string);
    d.UsagePage = i->usage_page;
    d.Usage = i->usage;
    d.Interface = i->interface_number;
    d.BusType = static_cast<int>(i->bus_type);
    out.push_back(std::move(d));
  }
  hid_free_enumeration(list);
  return out;
}

support::Result<std::unique_ptr<HidDevice>> HidDevice::Open(const DeviceInfo& info) {
  hid_device* dev = hid_open_path(info.Path.c_str());
  if (dev == nullptr) return support::Error::New("hidapi: failed to open device");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<HidDevice>(new HidDevice(dev, info));
}

HidDevice::~HidDevice() { Close(); }

void HidDevice::Close() {
  if (dev_ == nullptr) return;
  hid_close(dev_);
  // Makes the destructor's Close after an explicit one a no-op instead of a second hid_close on a
  // freed handle.
  dev_ = nullptr;
}

support::Error HidDevice::WriteError() const {
  return HidapiError(dev_ != nullptr ? hid_error(dev_) : nullptr);
}

support::Error HidDevice::ReadError() const {
  // From hidapi 0.15 on, reads keep their own error text and leave hid_error's alone, which then
  // would tell nothing (or of an older failure) about the read.
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
  return HidapiError(dev_ != nullptr ? hid_read_error(dev_) : nullptr);
#else
  // Older hidapi reports read failures through hid_error as well.
  return WriteError();
#endif
}

support::Result<int> HidDevice::Write(std::span<const std::uint8_t> report) {
  if (dev_ == nullptr) return support::Error::New("hidapi: device closed");
  const int n = hid_write(dev_, report.data(), report.size());
  if (n < 0) return WriteError();
  return n;
}

support::Result<int> HidDevice::ReadTimeout(std::span<std::uint8_t> buf, int timeout_ms) {
  if (dev_ == nullptr) return support::Error::New("hidapi: device closed");
  for (;;) {
    // Cleared before each read: an EINTR left by an earlier call would make a real failure look
    // like an interruption and repeat the loop without end.
    errno = 0;
    const int n = hid_read_timeout(dev_, buf.data(), buf.size(), timeout_ms);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return ReadError();
  }
}

}  // namespace usb
