#pragma once

// The identified sensor behind one hub: who it is, what its channels are called and how they are
// shown, and how long a conversion takes. Built once per session by CreateZarnDevice and only
// read afterwards, by the hub's own task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "zarnbus/records.hpp"
#include "zarnbus/zarnbus.hpp"

namespace zarndevice {

class ZarnDevice {
 public:
  std::uint32_t Serial = 0;     // serial: the discovered serial number with bit 31 cleared
  std::uint8_t CapClassNb = 0;  // cap_class_nb: the discovered capability class
  std::string Name;             // name: the class-2 record's name; empty without one
  std::uint8_t NbChannels = 0;  // nb_channels: the class-2 record's channel count; 0 without one
  // cap_class: the capabilities with ExtClass filled in; absent unless the class record is a
  // class-2 record of the discovered class.
  std::optional<zarnbus::CapabilitiesClass> CapClass;
  zarnbus::Description Description;  // description

  // The session the device was identified through. The device keeps it alive but never closes
  // it: whoever created the session disconnects it.
  const std::shared_ptr<zarnbus::Zarnbus>& Bus() const { return fb_; }

  // Texts of channel `ch` (0-based); empty when there is no class-2 record or no such channel.
  std::string ChName(std::uint8_t ch) const;
  std::string ChSymbol(std::uint8_t ch) const;
  std::string ChUnit(std::uint8_t ch) const;
  // The printf-style format of the channel's values, such as "%0.3f".
  std::string ChFmt(std::uint8_t ch) const;

  // The class-2 record's times (milliseconds on the bus); 0 without a class-2 record.
  std::chrono::nanoseconds ConversionTime() const;
  std::chrono::nanoseconds PauseTime() const;

 private:
  friend support::Result<ZarnDevice> CreateZarnDevice(std::shared_ptr<zarnbus::Zarnbus> session);

  // The class-2 record, or null when CapClass is absent or holds another kind.
  const zarnbus::CapabilitiesClass2* class2() const;
  const zarnbus::CapabilitiesClass2Channel* channel(std::uint8_t ch) const;

  std::shared_ptr<zarnbus::Zarnbus> fb_;
};

// Identifies the sensor over the open `session`: Discover, Description, the capabilities hash
// and class record, and the extension record when one is offered. The first failing step ends
// it with its error wrapped as "discover: ...", "description: ...", "capabilities class: ..."
// or "capabilities class extension: ..."; the shared cause stays recognisable (`Is(ErrEof)`,
// `Is(zarnbus::ErrUnknownCapabilityClass)`). Sets the session's protocol version from Discover,
// which stays set even if a later step fails. Runs on the caller's task.
support::Result<ZarnDevice> CreateZarnDevice(std::shared_ptr<zarnbus::Zarnbus> session);

}  // namespace zarndevice
