// The bus commands the gateway sends: identification (Discover, Description), capabilities, and
// measurement (Trigger, ReadCurrentData), plus the display accuracy and flag texts.

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "zarnbus/reader.hpp"
#include "zarnbus/zarnbus.hpp"

namespace zarnbus {

namespace {

constexpr std::uint8_t kDictKeyBootloader = 1;
constexpr std::uint8_t kCapHash = 0x01;
constexpr std::uint8_t kCapClass = 0x02;
constexpr std::uint8_t kCapExtension = 0x03;
constexpr std::uint8_t kCapRecordSelector = 0x01;
constexpr std::uint8_t kReadCurrentDataParam = 0x01;

// The bootloader entry of the description's dictionary. Its reads are not held to the entry's
// declared size: they may run on into the following bytes and fail only at the payload's end.
support::Status ReadBootloader(Reader& r, zarnbus::Description& desc) {
  DescriptionBootloader bl;
  auto swNumber = r.ReadUint16();
  if (!swNumber) return swNumber.error();
  bl.SwNumber = *swNumber;
  auto swMinor = r.ReadUint16();
  if (!swMinor) return swMinor.error();
  bl.SwMinor = *swMinor;
  auto swMajor = r.ReadUint16();
  if (!swMajor) return swMajor.error();
  bl.SwMajor = *swMajor;
  auto text = r.ReadPString();
  if (!text) return text.error();
  bl.Desc = std::move(*text);
  // A later key-1 entry replaces an earlier one.
  desc.Dict.insert_or_assign("bootloader", std::move(bl));
  return {};
}

}  // namespace

// ---- Identification ----

support::Result<zarnbus::Discover> Zarnbus::Discover() {
  // Ask the hub who it is: a request without data, in a numbered exchange.
  ZarnTxPkg request;
  request.Addr = Addr;
  request.Cmd = kCmdDiscover;
  RxPkgResult res = transfer(request);
  if (res.Err) return res.Err;
  // Only status 13 to 15 fails the command; with any other status, "Not ready" included,
  // the data are read as they are.
  if (support::Error err = res.Pkg->Error()) return err;
  // Protocol version, serial number and capability class, in wire order.
  Reader r(res.Pkg->Data);
  zarnbus::Discover d;
  auto version = r.ReadByte();
  if (!version) return version.error();
  d.Version = *version;
  auto serial = r.ReadUint32();
  if (!serial) return serial.error();
  d.Serial = *serial;
  auto cls = r.ReadByte();
  if (!cls) return cls.error();
  d.Class = *cls;
  return d;
}

support::Result<zarnbus::Description> Zarnbus::Description() {
  // The description comes as a multi-part read; the leading byte 0x00 selects it.
  constexpr std::array<std::uint8_t, 1> kLeading = {0x00};
  auto payload = transferMultiple(kCmdDescription, kLeading, 0, {});
  if (!payload) return payload.error();
  Reader r(*payload);
  // The first byte is not interpreted. An empty payload is reported by the next read.
  (void)r.ReadByte();
  // The fixed fields, in wire order; the first read that fails ends the command.
  zarnbus::Description d;
  auto swMinor = r.ReadUint16();
  if (!swMinor) return swMinor.error();
  d.SwMinor = *swMinor;
  auto swMajor = r.ReadUint16();
  if (!swMajor) return swMajor.error();
  d.SwMajor = *swMajor;
  auto printNumber = r.ReadUint16();
  if (!printNumber) return printNumber.error();
  d.PrintNumber = *printNumber;
  auto swNumber = r.ReadUint16();
  if (!swNumber) return swNumber.error();
  d.SwNumber = *swNumber;
  auto hwConfig = r.ReadByte();
  if (!hwConfig) return hwConfig.error();
  d.HwConfig = *hwConfig;
  auto prodData = r.ReadUint16();
  if (!prodData) return prodData.error();
  d.ProdData = *prodData;
  auto swDesc = r.ReadPString();
  if (!swDesc) return swDesc.error();
  d.SwDesc = std::move(*swDesc);
  // Dict exists (empty) from here on. The rest of the payload is a compact dictionary: only the
  // bootloader entry (key 1) is decoded, and the parser steps over every other key.
  Reader::Handlers handlers;
  handlers.emplace(kDictKeyBootloader, [&d](Reader& rd) { return ReadBootloader(rd, d); });
  if (support::Status err = r.CompactDictParser(handlers)) return err;
  return d;
}

// ---- Capabilities ----

support::Result<std::size_t> DisplayAccuracy::Unpack(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return support::Error::New("DisplayAccuracy: Unpack: to bew bytes");
  // Only the first byte counts: bits 0-2 are the digits, bits 3-4 the mode, and bits 5-7
  // are ignored.
  const std::uint8_t b = bytes[0];
  Digits = static_cast<std::uint8_t>(b & 7);
  Mode = static_cast<std::uint8_t>((b >> 3) & 3);
  // Mode 1 is fixed-point and mode 2 exponential; modes 0 and 3 use %g, with a precision
  // only when Digits is not 0.
  switch (Mode) {
    case 1:
      Fmt = fmt::format("%0.{}f", Digits);
      break;
    case 2:
      Fmt = fmt::format("%0.{}e", Digits);
      break;
    default:
      Fmt = Digits == 0 ? std::string("%g") : fmt::format("%0.{}g", Digits);
      break;
  }
  // One byte is used, however many were given.
  return std::size_t{1};
}

std::uint8_t DisplayAccuracy::Pack() const {
  return static_cast<std::uint8_t>((Digits & 7) | ((Mode & 3) << 3));
}

support::Result<zarnbus::CapabilitiesClass> Zarnbus::CapabilitiesClass(std::uint8_t cls) {
  // First the capabilities hash, in a numbered exchange.
  ZarnTxPkg request;
  request.Addr = Addr;
  request.Cmd = kCmdCapabilities;
  request.Data = {kCapHash};
  RxPkgResult res = transfer(request);
  if (res.Err) return res.Err;
  // Only status 13 to 15 fails the command; any other status is accepted.
  if (support::Error err = res.Pkg->Error()) return err;
  // The hash is the reply's first 4 bytes. A short hash is no error; it leaves the hash empty.
  zarnbus::CapabilitiesClass caps;
  if (res.Pkg->Data.size() >= 4) caps.Hash.assign(res.Pkg->Data.begin(), res.Pkg->Data.begin() + 4);
  // Then the class record, as a multi-part read selected by 0x02 0x01.
  constexpr std::array<std::uint8_t, 2> kLeading = {kCapClass, kCapRecordSelector};
  auto payload = transferMultiple(kCmdCapabilities, kLeading, 0, {});
  if (!payload) return payload.error();
  // Class 2 is the only one we understand. Both requests have been made by now, whatever the
  // class.
  if (cls != 2) return ErrUnknownCapabilityClass;
  // The fixed part of the class-2 record, in wire order.
  Reader r(*payload);
  CapabilitiesClass2 c2;
  auto version = r.ReadByte();
  if (!version) return version.error();
  c2.Version = *version;
  auto extension = r.ReadByte();
  if (!extension) return extension.error();
  c2.Extension = *extension;
  auto channels = r.ReadByte();
  if (!channels) return channels.error();
  c2.NumberOfChannels = *channels;
  auto leadTime = r.ReadUint16();
  if (!leadTime) return leadTime.error();
  c2.LeadTime = *leadTime;
  auto conversionTime = r.ReadUint16();
  if (!conversionTime) return conversionTime.error();
  c2.ConversionTime = *conversionTime;
  auto pauseTime = r.ReadUint16();
  if (!pauseTime) return pauseTime.error();
  c2.PauseTime = *pauseTime;
  auto idle = r.ReadFloat32();
  if (!idle) return idle.error();
  c2.IdleCurrent = *idle;
  auto warm = r.ReadFloat32();
  if (!warm) return warm.error();
  c2.CycleCurrentWarm = *warm;
  auto cold = r.ReadFloat32();
  if (!cold) return cold.error();
  c2.CycleCurrentCold = *cold;
  auto name = r.ReadPString();
  if (!name) return name.error();
  c2.Name = std::move(*name);
  // One empty record per channel, indexed from 0; none when there are no channels.
  for (unsigned i = 0; i < c2.NumberOfChannels; ++i) {
    c2.Channels.emplace(static_cast<std::uint8_t>(i), CapabilitiesClass2Channel{});
  }
  // The channel texts come grouped by kind: all symbols, then all names, then all units.
  for (auto& [idx, ch] : c2.Channels) {
    auto symbol = r.ReadPString();
    if (!symbol) return symbol.error();
    ch.Symbol = std::move(*symbol);
  }
  for (auto& [idx, ch] : c2.Channels) {
    auto chName = r.ReadPString();
    if (!chName) return chName.error();
    ch.Name = std::move(*chName);
  }
  for (auto& [idx, ch] : c2.Channels) {
    auto unit = r.ReadPString();
    if (!unit) return unit.error();
    ch.Unit = std::move(*unit);
  }
  // Last, one display accuracy byte per channel, in channel order.
  for (auto& [idx, ch] : c2.Channels) {
    auto accuracy = r.ReadByte();
    if (!accuracy) return accuracy.error();
    auto used = ch.DisplayAccuracy.Unpack({*accuracy});
    if (!used) return used.error();
  }
  // ExtClass stays empty here: the caller asks for the extension record when one is offered.
  caps.Class = 2;
  caps.Value = std::move(c2);
  return caps;
}

support::Result<std::optional<zarnbus::CapabilitiesClassExtension>>
Zarnbus::CapabilitiesClassExtension(std::uint8_t cls) {
  // The extension record comes as a multi-part read selected by 0x03 0x01.
  constexpr std::array<std::uint8_t, 2> kLeading = {kCapExtension, kCapRecordSelector};
  auto payload = transferMultiple(kCmdCapabilities, kLeading, 0, {});
  if (!payload) return payload.error();
  // Only extension class 1 is decoded; any other gives no record. The request has been made by
  // now, whatever the class.
  if (cls != 1) return std::optional<zarnbus::CapabilitiesClassExtension>();
  Reader r(*payload);
  CapabilitiesClassExtension1 e1;
  auto version = r.ReadByte();
  if (!version) return version.error();
  e1.Version = *version;
  auto rate = r.ReadFloat32();
  if (!rate) return rate.error();
  e1.SampleRate = *rate;
  zarnbus::CapabilitiesClassExtension ext;
  ext.Class = 1;
  ext.Value = e1;
  return std::optional<zarnbus::CapabilitiesClassExtension>(std::move(ext));
}

// ---- Measurement ----

support::Status Zarnbus::Trigger(const std::vector<DataFunc>& dataFuncs) {
  // Start a conversion. Only the first data function, if any, supplies the request data.
  ZarnTxPkg request;
  request.Addr = Addr;
  request.Cmd = kCmdTrigger;
  if (!dataFuncs.empty() && dataFuncs.front()) request.Data = dataFuncs.front()();
  RxPkgResult res = transfer(request);
  if (res.Err) return res.Err;
  // Only status 13 to 15 is an error; "Not ready" counts as success. The response data is not
  // looked at.
  return res.Pkg->Error();
}

support::Result<zarnbus::ReadCurrentData> Zarnbus::ReadCurrentData(bool omitParam) {
  // Ask for the latest values; the parameter byte 0x01 is left out only when asked to.
  ZarnTxPkg request;
  request.Addr = Addr;
  request.Cmd = kCmdReadCurrentData;
  if (!omitParam) request.Data = {kReadCurrentDataParam};
  // A numbered exchange; only status 13 to 15 fails the command.
  RxPkgResult res = transfer(request);
  if (res.Err) return res.Err;
  if (support::Error err = res.Pkg->Error()) return err;
  // A reply without data fails here with "EOF".
  const Bytes& data = res.Pkg->Data;
  Reader r(data);
  auto first = r.ReadByte();
  if (!first) return first.error();
  // The first byte holds the counter in its low four bits and the flags in its high four.
  zarnbus::ReadCurrentData rcd;
  rcd.Counter = static_cast<std::uint8_t>(*first & 0x0F);
  rcd.Flags = static_cast<std::uint8_t>((*first >> 4) & 0x0F);
  // Then one float per channel. Up to three bytes after the last whole value are ignored.
  const std::size_t count = (data.size() - 1) / 4;
  rcd.Value.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto v = r.ReadFloat32();
    if (!v) return v.error();
    rcd.Value[i] = *v;
  }
  return rcd;
}

std::string ReadCurrentData::FlagsStr() const {
  // Always four binary digits, bit 3 first.
  const auto b = static_cast<unsigned>(Flags & 0x0F);
  std::string digits = fmt::format("{:04b}", b);
  // With no flag set the digits stand alone: 0000.
  if (b == 0) return digits;
  // The names of the set bits in bit order, joined by bars; the leading bar is cut below.
  std::string names;
  if ((b & 1) != 0) names += "|ConversionActive";
  if ((b & 2) != 0) names += "|WarningError";
  if ((b & 4) != 0) names += "|Reserved1";
  if ((b & 8) != 0) names += "|Reserved2";
  // For example 0011 (ConversionActive|WarningError).
  return fmt::format("{} ({})", digits, names.substr(1));
}

}  // namespace zarnbus
