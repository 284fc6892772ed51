#pragma once

// A Bus whose answers come from fuzz input. Each exchange takes a control byte, a length byte
// and that many bytes of frame (fewer when the input runs out):
//   control 0xFF      the exchange fails, as a transport time-out does
//   control bit 7     keep the frame's own sequence number; otherwise echo the request's, so
//                     the input can get past the numbered exchanges
// The frame is decoded like a received report: a checksum mismatch is delivered as a good
// response, any other decoding error fails the exchange. An exhausted input fails every
// further exchange.
#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <utility>

#include "zarnbus/bus.hpp"

namespace fuzzing {

class FuzzBus final : public zarnbus::Bus {
 public:
  explicit FuzzBus(std::span<const std::uint8_t> input) : in_(input) {}

  void Close() override {
    if (!open_) return;
    open_ = false;
    if (onClose_) onClose_();
  }
  bool IsOpen() const override { return open_; }
  void OnClose(CloseCallback callback) override { onClose_ = std::move(callback); }
  void Open() override {}
  std::string Path() const override { return "fuzz"; }

  zarnbus::RxPkgResult Transfer(const zarnbus::ZarnTxPkg& request) override {
    ++exchanges;
    zarnbus::ZarnTxPkg copy = request;
    (void)copy.Pack();
    if (pos_ + 2 > in_.size()) return {std::nullopt, support::Error::New("rx timeout")};
    const std::uint8_t control = in_[pos_++];
    std::size_t len = in_[pos_++];
    if (control == 0xFF) return {std::nullopt, support::Error::New("rx timeout")};
    if (len > in_.size() - pos_) len = in_.size() - pos_;
    zarnbus::RxPkgResult res = zarnbus::RxPkgFromData(in_.subspan(pos_, len));
    pos_ += len;
    if (res.Err && !res.Err.Is(zarnbus::ErrCrc)) return {std::nullopt, res.Err.Wrap("rx error")};
    if ((control & 0x80) == 0) res.Pkg->Seq = request.Seq;
    return {std::move(res.Pkg), {}};
  }

  std::size_t exchanges = 0;

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  CloseCallback onClose_;
  bool open_ = true;
};

}  // namespace fuzzing
