#include "zarnbus/zarnbus.hpp"

#include <utility>

namespace zarnbus {

Zarnbus::Zarnbus(std::shared_ptr<Bus> bus)
    : bus_(std::move(bus)), disconnected_(std::make_shared<support::Signal>()) {}

std::shared_ptr<Zarnbus> CreateZarnbus(std::shared_ptr<Bus> bus) {
  auto session = std::make_shared<Zarnbus>(std::move(bus));
  // onBusClose: the callback holds the signal itself, not the session, so a transport that
  // outlives the session (the listener keeps the link) never calls into a freed session.
  std::shared_ptr<support::Signal> disconnected = session->disconnected_;
  session->bus_->OnClose([disconnected] { disconnected->Close(); });
  session->bus_->Open();
  return session;
}

void Zarnbus::Disconnect() { bus_->Close(); }

std::uint8_t Zarnbus::getSeqNb() {
  seqNb_ = static_cast<std::uint8_t>((seqNb_ + 1) & 3);
  return seqNb_;
}

RxPkgResult Zarnbus::transfer(ZarnTxPkg& request) {
  // The counter advances even when the exchange then fails.
  request.Seq = getSeqNb();
  RxPkgResult res = bus_->Transfer(request);
  if (res.Err) return res;
  // A transport that reports success must hand over a packet; treat a missing one as a
  // malformed answer rather than trusting it.
  if (!res.Pkg) return {std::nullopt, ErrPackage};
  if (res.Pkg->Seq != request.Seq) return {std::move(res.Pkg), ErrSequenceNumber};
  // The response status is not judged here; each command does that.
  return res;
}

// The multi-part read as a loop: each OK part appends its payload and, while the device
// announces more, asks for the next offset. Every failure drops what was gathered. Two rules
// keep a faulty device from holding the read forever or growing it without bound: a part that
// announces more data must carry some, and the object may not exceed kMaxMultipartSize.
support::Result<Bytes> Zarnbus::transferMultiple(std::uint8_t command,
                                                 std::span<const std::uint8_t> leading,
                                                 std::uint16_t offset,
                                                 std::span<const std::uint8_t> trailing) {
  Bytes object;
  for (;;) {
    // The request data: the leading bytes, the offset little-endian, then the trailing bytes.
    ZarnTxPkg request;
    request.Data.reserve(leading.size() + 2 + trailing.size());
    request.Data.assign(leading.begin(), leading.end());
    request.Data.push_back(static_cast<std::uint8_t>(offset & 0xFF));
    request.Data.push_back(static_cast<std::uint8_t>(offset >> 8));
    request.Data.insert(request.Data.end(), trailing.begin(), trailing.end());
    // Straight to the transport: sequence number 0, the counter untouched, the response's
    // sequence number not compared.
    request.Addr = Addr;
    request.Cmd = command;
    RxPkgResult res = bus_->Transfer(request);
    if (res.Err) return res.Err;
    if (!res.Pkg) return ErrPackage;
    const ZarnRxPkg& part = *res.Pkg;
    // An OK part starts with the number of bytes that remain from its offset (2 bytes,
    // little-endian); the rest is this part's payload.
    if (part.IsOk()) {
      const std::size_t n = part.Data.size();
      if (n < 2) return ErrPackage;
      const std::size_t remaining = part.Data[0] | static_cast<std::size_t>(part.Data[1]) << 8;
      const std::size_t payload = n - 2;
      if (object.size() + payload > kMaxMultipartSize) return ErrPackage;
      object.insert(object.end(), part.Data.begin() + 2, part.Data.end());
      // The last part is returned whole, even when it carries more than announced.
      if (remaining <= payload) return object;
      if (payload == 0) return ErrPackage;
      offset = static_cast<std::uint16_t>(offset + payload);
      continue;
    }
    // Any other status ends the read: 13 to 15 with their errors, every other code with empty
    // data and no error.
    support::Error err = part.Error();
    if (err) return err;
    return Bytes{};
  }
}

}  // namespace zarnbus
