#include "zarndevice/device.hpp"

#include <utility>
#include <variant>

namespace zarndevice {

support::Result<ZarnDevice> CreateZarnDevice(std::shared_ptr<zarnbus::Zarnbus> session) {
  // Every field but the session stays zero, empty or absent until a step below fills it.
  ZarnDevice dev;
  dev.fb_ = std::move(session);
  zarnbus::Zarnbus& bus = *dev.fb_;
  // Identification runs in a fixed order and the first failing step ends it, its error
  // wrapped with the step's name.
  auto discover = bus.Discover();
  if (!discover) return discover.error().Wrap("discover");
  // Bit 31 is not part of the serial number. The protocol version stays recorded in the
  // session even if a later step fails.
  dev.Serial = discover->Serial & 0x7FFFFFFFu;
  dev.CapClassNb = discover->Class;
  bus.SetProtoVersion(discover->Version);
  auto description = bus.Description();
  if (!description) return description.error().Wrap("description");
  dev.Description = std::move(*description);
  // A class other than 2 fails here with "unknown capability class".
  auto caps = bus.CapabilitiesClass(dev.CapClassNb);
  if (!caps) return caps.error().Wrap("capabilities class");
  // Only a class-2 record that matches the discovered class fills in the device; otherwise
  // Name, NbChannels and CapClass stay empty and identification still succeeds.
  auto* c2 = std::get_if<zarnbus::CapabilitiesClass2>(&caps->Value);
  if (caps->Class == dev.CapClassNb && c2 != nullptr) {
    // An Extension of 0 offers none and sends no request. An extension class we do not
    // decode leaves ExtClass empty and is no error.
    if (c2->Extension != 0) {
      auto ext = bus.CapabilitiesClassExtension(c2->Extension);
      if (!ext) return ext.error().Wrap("capabilities class extension");
      caps->ExtClass = std::move(*ext);
    }
    dev.Name = c2->Name;
    dev.NbChannels = c2->NumberOfChannels;
    dev.CapClass = std::move(*caps);
  }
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
