#include "zarndevice/device.hpp"

#include <utility>
#include <variant>

namespace zarndevice {

support::Result<ZarnDevice> CreateZarnDevice(std::shared_ptr<zarnbus::Zarnbus> session) {
  // 1.
  ZarnDevice dev;
  dev.fb_ = std::move(session);
  zarnbus::Zarnbus& bus = *dev.fb_;
  // 2.
  auto discover = bus.Discover();
  if (!discover) return discover.error().Wrap("discover");
  // 3.
  dev.Serial = discover->Serial & 0x7FFFFFFFu;
  dev.CapClassNb = discover->Class;
  bus.SetProtoVersion(discover->Version);
  // 4.
  auto description = bus.Description();
  if (!description) return description.error().Wrap("description");
  dev.Description = std::move(*description);
  // 5.
  auto caps = bus.CapabilitiesClass(dev.CapClassNb);
  if (!caps) return caps.error().Wrap("capabilities class");
  // 6.
  auto* c2 = std::get_if<zarnbus::CapabilitiesClass2>(&caps->Value);
  if (caps->Class == dev.CapClassNb && c2 != nullptr) {
    // 6.1
    if (c2->Extension != 0) {
      auto ext = bus.CapabilitiesClassExtension(c2->Extension);
      if (!ext) return ext.error().Wrap("capabilities class extension");
      caps->ExtClass = std::move(*ext);
    }
    // 6.2
    dev.Name = c2->Name;
    dev.NbChannels = c2->NumberOfChannels;
    dev.CapClass = std::move(*caps);
  }
  // 7.
  return dev;
}

const zarnbus::CapabilitiesClass2* ZarnDevice::class2() const {
  if (!CapClass || CapClass->Class != 2) return nullptr;
  return std::get_if<zarnbus::CapabilitiesClass2>(&CapClass->Value);
}

const zarnbus::CapabilitiesClass2Channel* ZarnDevice::channel(std::uint8_t ch) const {
  const zarnbus::CapabilitiesClass2* c2 = class2();
  if (c2 == nullptr) return nullptr;
  auto it = c2->Channels.find(ch);
  return it == c2->Channels.end() ? nullptr : &it->second;
}

std::string ZarnDevice::ChName(std::uint8_t ch) const {
  const auto* c = channel(ch);
  return c ? c->Name : std::string();
}

std::string ZarnDevice::ChSymbol(std::uint8_t ch) const {
  const auto* c = channel(ch);
  return c ? c->Symbol : std::string();
}

std::string ZarnDevice::ChUnit(std::uint8_t ch) const {
  const auto* c = channel(ch);
  return c ? c->Unit : std::string();
}

std::string ZarnDevice::ChFmt(std::uint8_t ch) const {
  const auto* c = channel(ch);
  return c ? c->DisplayAccuracy.Fmt : std::string();
}

std::chrono::nanoseconds ZarnDevice::ConversionTime() const {
  const zarnbus::CapabilitiesClass2* c2 = class2();
  return c2 ? std::chrono::milliseconds(c2->ConversionTime) : std::chrono::nanoseconds(0);
}

std::chrono::nanoseconds ZarnDevice::PauseTime() const {
  const zarnbus::CapabilitiesClass2* c2 = class2();
  return c2 ? std::chrono::milliseconds(c2->PauseTime) : std::chrono::nanoseconds(0);
}

}  // namespace zarndevice
