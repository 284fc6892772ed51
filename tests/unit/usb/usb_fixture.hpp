#pragma once

// Shared pieces of the HID link and listener tests: a log capture behind the logging facade,
// waiting for a condition with a generous bound, and opening a simulated hub.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubsim.h"
#include "support/log.hpp"
#include "usb/hid.hpp"
#include "usb/zarnbus_usb.hpp"

namespace usbtest {

// Records every line written through the facade. One instance for the whole test program, never
// destroyed: threads of an earlier test may still log while the next one runs.
class CaptureLog final : public support::log::Logger {
 public:
  static CaptureLog& Get() {
    static CaptureLog* log = new CaptureLog;
    return *log;
  }
  bool Enabled(support::log::Kind) const override { return true; }
  void Write(support::log::Kind kind, std::string_view text) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(Prefix(kind) + std::string(text));
      hook = hook_;
    }
    if (hook) hook(text);
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }
  // Runs `hook` (outside the capture's lock) for every line after it is recorded.
  void SetHook(std::function<void(std::string_view)> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  // Number of lines that contain `needle`.
  int Count(const std::string& needle) const {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  static std::string Prefix(support::log::Kind kind) {
    switch (kind) {
      case support::log::Kind::kError: return "ERROR: ";
      case support::log::Kind::kWarn: return "WARN: ";
      case support::log::Kind::kInfo: return "INFO: ";
      case support::log::Kind::kDebug: return "DEBUG: ";
    }
    return "";
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> hook_;
};

// Polls `pred` until it holds or `bound` passes; returns whether it held. The bound is only a
// safety net against a hang: every use waits for something that does happen.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Installs the capture and clears it; unplugs every simulated hub at the end.
class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::log::SetLogger(&CaptureLog::Get());
    CaptureLog::Get().SetHook(nullptr);
    CaptureLog::Get().Clear();
  }
  void TearDown() override {
    CaptureLog::Get().SetHook(nullptr);
    hubsim_load_scenario(R"({"hubs": []})");
  }
  static void Load(const std::string& json) {
    ASSERT_EQ(hubsim_load_scenario(json.c_str()), 0) << hubsim_last_error();
  }
  static CaptureLog& Log() { return CaptureLog::Get(); }

  // Opens the enumerated hub at `path` and wraps it in a link.
  static std::shared_ptr<usb::ZarnbusUsb> OpenLink(const std::string& path) {
    for (const usb::DeviceInfo& info : usb::Enumerate(0, 0)) {
      if (info.Path != path) continue;
      auto dev = usb::HidDevice::Open(info);
      EXPECT_TRUE(dev.ok()) << dev.error().Text();
      if (!dev.ok()) return nullptr;
      return usb::NewZarnbusUsb(std::move(dev).value());
    }
    ADD_FAILURE() << "no hub at " << path;
    return nullptr;
  }
};

}  // namespace usbtest
