// A small program over the HID transport and the sensor device model: it runs the device
// listener, identifies every hub it is handed, takes one reading, and reports on standard
// output when the hub goes away. Linked against the real hidapi; the end-to-end tests run it
// with the simulated hubs preloaded in its place.
//
//   usb_probe [-v] [-s usb-serial] [path ...]
//
// Lines: "identified path=P usb_serial=S serial=N name=X channels=sym/name/unit/fmt,...",
// "reading path=P counter=C flags=F values=v,...", "failed path=P error=E",
// "disconnected path=P".

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "support/logger.hpp"
#include "usb/listener.hpp"
#include "zarnbus/zarnbus.hpp"
#include "zarndevice/device.hpp"

namespace {

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lk(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PerHub(std::shared_ptr<usb::ZarnbusUsb> link, const support::Context& stop) {
  const std::string path = link->Path();
  auto session = zarnbus::CreateZarnbus(link);
  auto device = zarndevice::CreateZarnDevice(session);
  if (!device.ok()) {
    Say(fmt::format("failed path={} error={}", path, device.error()));
    session->Disconnect();
    return;
  }
  std::string channels;
  for (std::uint8_t ch = 0; ch < device->NbChannels; ++ch) {
    if (ch > 0) channels += ",";
    channels += fmt::format("{}/{}/{}/{}", device->ChSymbol(ch), device->ChName(ch),
                            device->ChUnit(ch), device->ChFmt(ch));
  }
  const auto info = link->DeviceInfo();
  Say(fmt::format("identified path={} usb_serial={} serial={} name={} channels={}", path,
                  info ? info->Serial : "", device->Serial, device->Name, channels));

  if (session->Trigger()) {
    Say(fmt::format("failed path={} error=trigger", path));
  } else {
    support::WaitAny({&session->Disconnected()}, support::After(device->ConversionTime()));
    auto reading = session->ReadCurrentData(false);
    if (reading.ok()) {
      Say(fmt::format("reading path={} counter={} flags={} values={}", path, reading->Counter,
                      reading->Flags, fmt::join(reading->Value, ",")));
    } else {
      Say(fmt::format("failed path={} error={}", path, reading.error()));
    }
  }
  support::WaitAny({&session->Disconnected(), &stop.Done()});
  Say(fmt::format("disconnected path={}", path));
  session->Disconnect();
}

}  // namespace

int main(int argc, char** argv) {
  usb::Init();
  auto listener = usb::CreateListener();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-v") {
      support::appLogger.SetLogLevel(3);
      support::log::SetLogger(&support::appLogger);
    } else if (arg == "-s" && i + 1 < argc) {
      listener->AddSerialToFilter(argv[++i]);
    } else {
      listener->AddPathToFilter(arg);
    }
  }
  listener->Start(PerHub);
  // Runs until it is killed.
  for (;;) pause();
}
