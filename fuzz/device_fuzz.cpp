// A whole identification through CreateZarnDevice, then one Trigger and one ReadCurrentData,
// over a bus that answers from the fuzz input (see fuzz_bus.hpp for its format).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "fuzz_bus.hpp"
#include "zarndevice/device.hpp"
#include "zarnbus/zarnbus.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bus = std::make_shared<fuzzing::FuzzBus>(std::span<const std::uint8_t>(data, size));
  auto session = zarnbus::CreateZarnbus(bus);
  auto dev = zarndevice::CreateZarnDevice(session);
  // Every exchange consumes at least two input bytes or fails for good, and a multi-part read
  // must end on a failed exchange: the exchanges stay bounded by the input.
  Check(bus->exchanges <= size / 2 + 8);
  if (!dev.ok()) {
    Check(!dev.error().Text().empty());
    session->Disconnect();
    Check(session->Disconnected().IsClosed());
    return 0;
  }
  Check(dev->Serial <= 0x7FFFFFFFu);
  for (unsigned ch = 0; ch <= dev->NbChannels; ++ch) {
    const auto c = static_cast<std::uint8_t>(ch);
    (void)dev->ChName(c);
    (void)dev->ChSymbol(c);
    (void)dev->ChUnit(c);
    (void)dev->ChFmt(c);
  }
  Check(dev->ConversionTime().count() >= 0 && dev->PauseTime().count() >= 0);

  (void)dev->Bus()->Trigger();
  auto reading = dev->Bus()->ReadCurrentData(false);
  if (reading.ok()) {
    Check(reading->Counter <= 15 && reading->Flags <= 15);
    Check(reading->Value.size() <= 63);
    (void)reading->FlagsStr();
  }
  session->Disconnect();
  return 0;
}
