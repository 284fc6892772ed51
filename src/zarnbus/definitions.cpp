#include "zarnbus/definitions.hpp"

#include <array>

namespace zarnbus {

namespace {

// Indexed by status code; codes without a name have an empty text.
constexpr std::array<std::string_view, 16> kStatusTexts = {
    "Ok", "Ok (Por)", "Ok (We)", "", "", "Not ready", "", "", "", "", "", "", "",
    "Cmd error", "Pkg error", "CRC error",
};

// Indexed by command code; built at compile time, so it exists before anything can ask.
constexpr std::array<std::string_view, 18> kCmdNames = {
    "",                 // 0
    "Discover",         // 1
    "Assign Address",   // 2
    "Status",           // 3
    "Description",      // 4
    "Capabilities",     // 5
    "Version",          // 6
    "Reset",            // 7
    "Settings",         // 8
    "ReadCurrentData",  // 9
    "ReadNewData",      // 10
    "ReadLastData",     // 11
    "Trigger",          // 12
    "Bootloader",       // 13
    "",                 // 14
    "",                 // 15
    "",                 // 16
    "UserConfig",       // 17
};

}  // namespace

std::string_view ZarnBusStatus::String() const { return kStatusTexts[Code()]; }

support::Error ZarnBusStatus::Error() const {
  switch (Code()) {
    case kStatusCmdError:
      return ErrCommand;
    case kStatusPkgError:
      return ErrPackage;
    case kStatusCrcError:
      return ErrCrc;
    default:
      return {};
  }
}

std::string_view zarnBusCmdString(std::uint8_t code) {
  return code < kCmdNames.size() ? kCmdNames[code] : std::string_view();
}

}  // namespace zarnbus
