/*
 * Carries request and answer packages between the program and one hub over its HidDevice. Transfer
 * drops stale reports, writes the request and waits for one report, all under lock_, so two
 * exchanges never mix. A non-null hid_ means the link is open; a failed read, whether in Transfer
 * or in an idle check, closes it for good through readFailedLocked and closeLocked. Methods ending
 * in Locked expect the caller to hold lock_.
 */
#include "usb/zarnbus_usb.hpp"

#include <fmt/format.h>

#include <array>

#include "support/log.hpp"
#include "zarnbus/definitions.hpp"

namespace usb {

namespace log = support::log;

namespace {
using Report = std::array<std::uint8_t, ZarnbusUsb::kReportSize>;
}  // namespace

std::shared_ptr<ZarnbusUsb> NewZarnbusUsb(std::unique_ptr<HidDevice> device) {
  return std::make_shared<ZarnbusUsb>(std::move(device));
}

// The device must not be null. serial_ has to be declared before hid_, since members are
// initialised in declaration order and the move empties device. Keeping a copy lets log lines name
// the hub after the link has closed.
ZarnbusUsb::ZarnbusUsb(std::unique_ptr<HidDevice> device)
    : serial_(log::Shown(device->Info().Serial)), hid_(std::move(device)) {}

ZarnbusUsb::~ZarnbusUsb() { Close(); }

zarnbus::RxPkgResult ZarnbusUsb::Transfer(const zarnbus::ZarnTxPkg& request) {
  std::lock_guard<std::mutex> lk(lock_);
  // The order matters, as dropUnclaimedLocked dereferences hid_. When it returns false, its read
  // has failed and the link is already closed.
  if (!hid_ || !dropUnclaimedLocked()) {
    log::Debugf("hid device closed");
    return {std::nullopt, support::Error::New("hid device closed")};
  }

  // Logged before packing, so the CRC shows as the caller left it (0 for a fresh request).
  log::Debugf("<<< [{}] {}", serial_, request.String());
  zarnbus::ZarnTxPkg sent = request;
  // A failed write shows up as a missing response, so its result is not looked at.
  (void)hid_->Write(sent.Pack());

  Report buf{};
  const support::Result<int> n =
      hid_->ReadTimeout(buf, static_cast<int>(kTransferTimeout.count()));
  // Only a failure closes the link; a time-out (0 bytes) leaves it open. The caller sees "rx
  // timeout" for both, and after a failure the next Transfer reports "hid device closed".
  if (!n.ok()) readFailedLocked(n.error());
  if (!n.ok() || *n == 0) {
    log::Debugf("[{}] rx timeout", serial_);
    return {std::nullopt, support::Error::New("rx timeout")};
  }

  const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(*n));
  zarnbus::RxPkgResult res = zarnbus::RxPkgFromData(got);
  if (res.Pkg) {
    res.Pkg->Ts = std::chrono::system_clock::now();
    log::Debugf(">>> [{}] {}", serial_, res.Pkg->String());
  } else {
    log::Warnf("rx: {}: [{}]", res.Err, fmt::join(got, " "));
  }
  if (res.Err && !res.Err.Is(zarnbus::ErrCrc)) return {std::nullopt, res.Err.Wrap("rx error")};
  // Guards the dereferences below when parsing produced no package, even if the error was ErrCrc.
  if (!res.Pkg) return {std::nullopt, support::Error::New("rx error")};
  if (res.Pkg->Seq != request.Seq) {
    log::Debugf("[{}] seq number error: '{}' <-> '&{{{} {}}}'", serial_, request.String(),
                res.Pkg->String(), res.Err ? res.Err.Text() : "<nil>");
  }
  // A checksum mismatch is delivered as a good response; the session judges the sequence. Said
  // at each one, with the count, so that a noisy cable shows in the log rather than only as
  // odd values.
  if (res.Err.Is(zarnbus::ErrCrc)) {
    ++crcMismatches_;
    log::Warnf("[{}] checksum mismatch in the answer to cmd {} ({}), {} on this hub so far: the "
               "answer is used as it is",
               serial_, request.Cmd, zarnbus::zarnBusCmdString(request.Cmd), crcMismatches_);
  }
  return {std::move(res.Pkg), support::Error()};
}

// Opens nothing: the device arrives open through the constructor, and a closed link cannot be
// revived.
void ZarnbusUsb::Open() {
  std::lock_guard<std::mutex> lk(lock_);
  if (!hid_) log::Errorf("ZarnbusUsb can't be opened if already closed");
}

void ZarnbusUsb::Close() {
  std::lock_guard<std::mutex> lk(lock_);
  if (hid_) closeLocked();
}

bool ZarnbusUsb::IsOpen() const {
  std::lock_guard<std::mutex> lk(lock_);
  return hid_ != nullptr;
}

// Replaces any earlier callback. One set after the link has closed never runs.
void ZarnbusUsb::OnClose(CloseCallback callback) {
  std::lock_guard<std::mutex> lk(lock_);
  onClose_ = std::move(callback);
}

std::string ZarnbusUsb::Path() const {
  std::lock_guard<std::mutex> lk(lock_);
  // Returned as a copy, because closing destroys the record it comes from.
  return hid_ ? hid_->Info().Path : std::string();
}

std::optional<DeviceInfo> ZarnbusUsb::DeviceInfo() const {
  std::lock_guard<std::mutex> lk(lock_);
  if (!hid_) return std::nullopt;
  return hid_->Info();
}

void ZarnbusUsb::CheckIdle() {
  std::lock_guard<std::mutex> lk(lock_);
  checkIdleLocked();
}

void ZarnbusUsb::CheckIdleUnlessBusy() {
  // A link busy with a Transfer is skipped, so a scan over many links does not wait for one hub's
  // answer.
  std::unique_lock<std::mutex> lk(lock_, std::try_to_lock);
  if (lk.owns_lock()) checkIdleLocked();
}

void ZarnbusUsb::checkIdleLocked() {
  if (hid_) (void)dropUnclaimedLocked();
}

bool ZarnbusUsb::dropUnclaimedLocked() {
  Report buf{};
  // The bound keeps a hub that sends without pause from holding lock_ forever. A time-out of 0
  // makes each read return at once.
  for (int i = 0; i < kMaxDroppedPerLook; ++i) {
    const support::Result<int> n = hid_->ReadTimeout(buf, 0);
    if (!n.ok()) {
      readFailedLocked(n.error());
      return false;
    }
    if (*n == 0) break;
    log::Debugf("[{}] unclaimed report dropped: [{}]", serial_,
                fmt::join(buf.begin(), buf.begin() + *n, " "));
  }
  return true;
}

void ZarnbusUsb::readFailedLocked(const support::Error& err) {
  log::Errorf("[{}] {}, close loop", serial_, err);
  closeLocked();
}

void ZarnbusUsb::closeLocked() {
  // Runs with lock_ held and hid_ still set, so the callback must not call Path, IsOpen or other
  // locking methods of this link: the mutex is not recursive. Resetting hid_ afterwards ensures it
  // runs at most once.
  if (onClose_) onClose_();
  hid_->Close();
  hid_.reset();
  log::Debugf("closed");
}

}  // namespace usb
