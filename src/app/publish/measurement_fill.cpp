/*
 * Prepares a sensor's record, then refills it each cycle by pairing the reading's values with the
 * device's channel texts by index.
 */
#include "app/publish/measurement_fill.hpp"

namespace app {

record::jsonMeas NewMeas(const zarndevice::ZarnDevice& dev) {
  record::jsonMeas m;
  m.Serial = dev.Serial;
  m.Name = dev.Name;
  m.Values.reserve(dev.NbChannels);
  return m;
}

void fillMeas(record::jsonMeas& m, const zarndevice::ZarnDevice& dev,
              const zarnbus::ReadCurrentData& reading, const tmpl::Time& stamp) {
  m.Time = stamp;
  // Reset before the clear, which would leave a pointer into Values dangling.
  m.Ch = nullptr;
  m.Values.clear();
  m.Counter = reading.Counter;
  m.Flags = reading.FlagsStr();
  for (std::size_t k = 0; k < reading.Value.size(); ++k) {
    // The index is an unsigned 8-bit number, as the channel accessors take it.
    const auto i = static_cast<std::uint8_t>(k);
    record::jsonValue& v = m.Values.emplace_back();
    // Index 0 becomes channel 1, while the accessors keep the zero-based index.
    v.Number = static_cast<std::uint8_t>(i + 1);
    v.Name = dev.ChName(i);
    v.Symbol = dev.ChSymbol(i);
    v.Unit = dev.ChUnit(i);
    v.Value = reading.Value[k];
    v.Fmt = dev.ChFmt(i);
  }
}

}  // namespace app
