#include "usb/zarnbus_usb.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "support/log.hpp"
#include "zarnbus/definitions.hpp"

namespace usb {

namespace log = support::log;

std::shared_ptr<ZarnbusUsb> NewZarnbusUsb(std::unique_ptr<HidDevice> device) {
  return std::make_shared<ZarnbusUsb>(std::move(device));
}

ZarnbusUsb::ZarnbusUsb(std::unique_ptr<HidDevice> device)
    : serial_(device->Info().Serial),
      dev_(device.get()),
      hid_(std::move(device)),
      txChan_(std::make_shared<TxChan>(1)),
      worker_([this, tx = txChan_] { runIoWorker(tx); }) {}

ZarnbusUsb::~ZarnbusUsb() {
  Close();
  worker_.join();
}

zarnbus::RxPkgResult ZarnbusUsb::Transfer(const zarnbus::ZarnTxPkg& request) {
  std::lock_guard<std::mutex> lk(lock_);
  if (!hid_) {
    log::Debugf("hid device closed");
    return {std::nullopt, support::Error::New("hid device closed")};
  }
  // A response that came after an earlier Transfer gave up would otherwise be taken for the
  // answer to this request. Only the one the worker holds right now is dropped.
  rxChanPkg stale;
  (void)rxChan_.TryReceive(stale);

  if (!txChan_ || !txChan_->TrySend(request)) {
    return {std::nullopt, support::Error::New("tx error")};
  }

  rxChanPkg item;
  const support::ChanStatus st = rxChan_.Receive(item, support::After(kTransferTimeout));
  if (st == support::ChanStatus::kTimeout) {
    log::Debugf("[{}] rx timeout", serial_);
    return {std::nullopt, support::Error::New("rx timeout")};
  }
  if (st != support::ChanStatus::kOk) {
    // The worker closes the channel only under lock_, which this call holds; kept for safety.
    return {std::nullopt, support::Error::New("rx error")};
  }
  if (item.Err && !item.Err.Is(zarnbus::ErrCrc)) {
    return {std::nullopt, item.Err.Wrap("rx error")};
  }
  if (item.Pkg) {
    if (item.Pkg->Seq != request.Seq) {
      log::Debugf("[{}] seq number error: '{}' <-> '&{{{} {}}}'", serial_, request.String(),
                  item.Pkg->String(), item.Err ? item.Err.Text() : "<nil>");
    }
    // A checksum mismatch is delivered as a good response; the session judges the sequence.
    return {std::move(item.Pkg), support::Error()};
  }
  return {std::nullopt, support::Error::New("rx error")};
}

void ZarnbusUsb::Open() {
  std::lock_guard<std::mutex> lk(lock_);
  if (!hid_) log::Errorf("ZarnbusUsb can't be opened if already closed");
}

void ZarnbusUsb::Close() {
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (!hid_) return;
    if (txChan_) {
      txChan_->Close();
      txChan_.reset();
    }
  }
  // Free a worker that is blocked handing over a response nobody claimed; the channel closes
  // when the worker's close has run.
  rxChanPkg item;
  while (rxChan_.Receive(item) == support::ChanStatus::kOk) {
  }
}

bool ZarnbusUsb::IsOpen() const {
  std::lock_guard<std::mutex> lk(lock_);
  return hid_ != nullptr;
}

void ZarnbusUsb::OnClose(CloseCallback callback) {
  std::lock_guard<std::mutex> lk(lock_);
  onClose_ = std::move(callback);
}

std::string ZarnbusUsb::Path() const {
  std::lock_guard<std::mutex> lk(lock_);
  return hid_ ? hid_->Info().Path : std::string();
}

std::optional<DeviceInfo> ZarnbusUsb::DeviceInfo() const {
  std::lock_guard<std::mutex> lk(lock_);
  if (!hid_) return std::nullopt;
  return hid_->Info();
}

void ZarnbusUsb::runIoWorker(std::shared_ptr<TxChan> tx) {
  try {
    ioWorker(std::move(tx));
  } catch (const std::exception& e) {
    log::Errorf("[{}] io worker: {}", serial_, e.what());
  } catch (...) {
    log::Errorf("[{}] io worker: unknown exception", serial_);
  }
  close();
}

// The worker's loop. Each round: write the queued request, if any; then poll one input report
// for up to 10 ms and hand whatever it decodes to the next receiver, waiting until one takes
// it. A read failure ends the loop, and so does the request queue being closed by Close.
// `tx` is the queue as it was when the link was made; the worker keeps it for its whole life
// (the link drops its own reference when it shuts down). It is handed over at the start rather
// than taken under the lock, which a first Transfer may already hold.
void ZarnbusUsb::ioWorker(std::shared_ptr<TxChan> tx) {
  for (;;) {
    zarnbus::ZarnTxPkg req;
    const support::ChanStatus st = tx->Receive(req, support::Clock::now());
    if (st == support::ChanStatus::kClosed) return;
    if (st == support::ChanStatus::kOk) {
      log::Debugf("<<< [{}] {}", serial_, req.String());
      const zarnbus::Bytes frame = req.Pack();
      // A failed write shows up as a missing response, so its result is not looked at.
      (void)dev_->Write(frame);
      req.Ts = std::chrono::system_clock::now();
    }

    std::array<std::uint8_t, kReportSize> buf{};
    const support::Result<int> n = dev_->ReadTimeout(buf, kReadTimeoutMs);
    if (!n.ok()) {
      log::Errorf("[{}] {}, close loop", serial_, n.error());
      return;
    }
    if (*n == 0) continue;

    const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(*n));
    zarnbus::RxPkgResult res = zarnbus::RxPkgFromData(got);
    if (res.Pkg) {
      res.Pkg->Ts = std::chrono::system_clock::now();
      log::Debugf(">>> [{}] {}", serial_, res.Pkg->String());
    } else {
      log::Warnf("rx: {}: [{}]", res.Err, fmt::join(got, " "));
    }
    if (rxChan_.Send(rxChanPkg{std::move(res.Pkg), res.Err}) == support::ChanStatus::kClosed)
      return;
  }
}

// Runs once, on the worker, as it ends for whatever reason.
void ZarnbusUsb::close() {
  std::lock_guard<std::mutex> lk(lock_);
  if (txChan_) {
    txChan_->Close();
    txChan_.reset();
  }
  rxChan_.Close();
  if (onClose_) onClose_();
  hid_->Close();
  hid_.reset();
  log::Debugf("closed");
}

}  // namespace usb
