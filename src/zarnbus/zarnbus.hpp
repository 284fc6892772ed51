#pragma once

// The bus session over one sensor hub: numbered exchanges, multi-part reads, and the bus
// commands built on them.
//
// Threads. A session belongs to the hub's task: it takes no lock, and its sequence counter
// assumes one caller at a time. The one exception is Disconnected(), which any task may wait on;
// the transport closes it from its own task when it has closed.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/sync.hpp"
#include "zarnbus/bus.hpp"
#include "zarnbus/definitions.hpp"
#include "zarnbus/packet.hpp"
#include "zarnbus/records.hpp"

namespace zarnbus {

class Zarnbus;
std::shared_ptr<Zarnbus> CreateZarnbus(std::shared_ptr<Bus> bus);

class Zarnbus {
 public:
  // The device address every request of a session carries.
  static constexpr std::uint8_t kDefaultAddr = 1;
  // Largest object a multi-part read assembles; a device announcing more is malformed.
  static constexpr std::size_t kMaxMultipartSize = 64 * 1024;

  // Use CreateZarnbus.
  explicit Zarnbus(std::shared_ptr<Bus> bus);
  Zarnbus(const Zarnbus&) = delete;
  Zarnbus& operator=(const Zarnbus&) = delete;

  // Device address used in every request; 1, and nothing changes it.
  std::uint8_t Addr = kDefaultAddr;

  // Asks the transport to close. Disconnected() is then closed by the transport's close
  // callback, on the transport's task.
  void Disconnect();
  // Closed once when the transport reports that it has closed; never carries a value. The signal
  // is shared with the callback registered at the transport, so it outlives either of them.
  const support::Signal& Disconnected() const { return *disconnected_; }
  // Between exchanges: asks the transport whether its device is still there, so that a hub
  // that went away during a wait closes Disconnected() before the next exchange is tried.
  void CheckIdle() { bus_->CheckIdle(); }

  void SetProtoVersion(std::uint8_t version) { pVers_ = version; }
  std::uint8_t ProtoVersion() const { return pVers_; }

  // Advances the sequence counter (1, 2, 3, 0, 1, ...) and returns the new value.
  std::uint8_t getSeqNb();

  // One numbered exchange: sets `request.Seq` from getSeqNb() (the counter advances even when the
  // exchange fails), then asks the transport. Returns the transport's error unchanged; a
  // response with another sequence number comes back with ErrSequenceNumber; otherwise the
  // response and no error. The response status is not judged here.
  RxPkgResult transfer(ZarnTxPkg& request);

  // Reads an object that comes in parts. Each request carries `leading`, the offset as two
  // bytes little-endian, then `trailing`; it goes to the transport directly with sequence
  // number 0. Each OK answer starts with the number of bytes remaining from its offset (2 bytes)
  // and the rest is payload. Returns the concatenated payload, or on error nothing:
  //   - a transport error unchanged;
  //   - ErrCommand, ErrPackage, ErrCrc for status 13, 14, 15;
  //   - ErrPackage for an OK answer without the 2-byte header, for one that announces more data
  //     but carries none, and when the object would grow beyond kMaxMultipartSize.
  // Any other non-OK status ends the read with empty data and no error.
  support::Result<Bytes> transferMultiple(std::uint8_t command,
                                          std::span<const std::uint8_t> leading,
                                          std::uint16_t offset,
                                          std::span<const std::uint8_t> trailing);

  // ---- Identification (command 1 and 4) ----

  // Protocol version, serial number and capability class. Errors: transport errors,
  // ErrSequenceNumber, the status errors, or "EOF" when the reply is short.
  support::Result<zarnbus::Discover> Discover();
  // Version data, the descriptive text and the optional dictionary (multi-part read). Errors:
  // those of transferMultiple, or "EOF" when the payload ends before a field.
  support::Result<zarnbus::Description> Description();

  // ---- Capabilities (command 5) ----

  // The capabilities hash, then the class record of `cls`. Both requests are made whatever the
  // class; a class other than 2 then fails with ErrUnknownCapabilityClass.
  support::Result<zarnbus::CapabilitiesClass> CapabilitiesClass(std::uint8_t cls);
  // The extension record of `cls`. The request is made whatever the class; for a class other
  // than 1 the result holds no record (std::nullopt) and no error.
  support::Result<std::optional<zarnbus::CapabilitiesClassExtension>> CapabilitiesClassExtension(
      std::uint8_t cls);

  // ---- Measurement (commands 12 and 9) ----

  // Functions that produce request data; only the first of a list is called.
  using DataFunc = std::function<Bytes()>;
  // Starts a conversion. Status 13 to 15 give their errors; any other status is success.
  support::Status Trigger(const std::vector<DataFunc>& dataFuncs = {});
  // The counter, flags and channel values. With `omitParam` false the request carries the byte
  // 0x01. Errors as Trigger, or "EOF" for a reply without data.
  support::Result<zarnbus::ReadCurrentData> ReadCurrentData(bool omitParam = false);

 private:
  friend std::shared_ptr<Zarnbus> CreateZarnbus(std::shared_ptr<Bus> bus);

  // Constant after construction.
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<support::Signal> disconnected_;

  std::uint8_t seqNb_ = 0;  // the last sequence number handed out
  std::uint8_t pVers_ = 0;  // the device's protocol version, from Discover
};

// Creates the session over `bus`: registers the close callback, then calls `bus->Open()`.
// Cannot fail. The transport is shared: the device listener keeps the same link.
std::shared_ptr<Zarnbus> CreateZarnbus(std::shared_ptr<Bus> bus);

}  // namespace zarnbus
