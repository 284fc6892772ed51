#pragma once

// What Home Assistant makes of a channel's unit: the device class the unit names, the state
// class that goes with it, and the unit as Home Assistant spells it.

#include <string>
#include <string_view>

namespace app {

struct HaUnit {
  std::string unit;               // the unit to send: the channel's, or Home Assistant's spelling
  std::string_view device_class;  // empty where the unit leaves the class open
  std::string_view state_class;   // "measurement", or "total_increasing" for a counter
};

// The unit of a channel as Home Assistant takes it. A device class is given only where the
// unit belongs to one class (or one class and its specialised forms) in Home Assistant's
// table of units, since Home Assistant refuses a class whose units do not include the
// channel's; for "%" the symbol or name must say humidity. The micro sign U+00B5 that sensor
// firmware often writes becomes the Greek mu Home Assistant's units use, and "%RH" and its
// spellings become "%" with the humidity class.
HaUnit HaUnitFor(std::string_view unit, std::string_view symbol, std::string_view name);

}  // namespace app
