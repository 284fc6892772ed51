#pragma once

// A scripted Bus for protocol tests: records every request (and the frame it packs into) and
// answers from a queue of scripted replies, in order.

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "zarnbus/bus.hpp"
#include "zarnbus/packet.hpp"

namespace zarnbus::testing {

class FakeBus final : public Bus {
 public:
  // Answers with `data` and `status`; the sequence number echoes the request's unless `seq` is
  // given.
  FakeBus& Reply(Bytes data, std::uint8_t status = 0, std::optional<std::uint8_t> seq = {}) {
    script_.push_back(Step{std::move(data), status, seq, {}, {}});
    return *this;
  }
  // Answers with the response decoded from the raw frame `frame`. As the HID link does, a
  // checksum mismatch is delivered as a good response and any other decoding error fails.
  FakeBus& ReplyFrame(Bytes frame) {
    script_.push_back(Step{{}, 0, {}, {}, std::move(frame)});
    return *this;
  }
  // Fails the exchange with `err`.
  FakeBus& Fail(support::Error err) {
    script_.push_back(Step{{}, 0, {}, std::move(err), {}});
    return *this;
  }

  // Requests in the order they came, and the frames they pack into.
  std::vector<ZarnTxPkg> requests;
  std::vector<Bytes> frames;
  int opens = 0;
  int closes = 0;

  bool ScriptDone() const { return script_.empty(); }

  // The transport closing on its own, as an unplugged hub does.
  void CloseFromDevice() { Close(); }
  // A hub gone without the transport noticing yet: it closes at the next look at the idle hub
  // (CheckIdle) or the next exchange, as the HID link does.
  void UnplugUnnoticed() { unplugged_ = true; }

  // Called with each request once its answer is ready, on the caller's task, so that a test can
  // act at a known point of a conversation.
  std::function<void(const ZarnTxPkg&)> afterTransfer;

  void Close() override {
    ++closes;
    if (!open_) return;
    open_ = false;
    if (onClose_) onClose_();
  }
  bool IsOpen() const override { return open_; }
  void OnClose(CloseCallback callback) override { onClose_ = std::move(callback); }
  void Open() override { ++opens; }
  std::string Path() const override { return "fake:0"; }
  void CheckIdle() override {
    if (unplugged_) Close();
  }

  RxPkgResult Transfer(const ZarnTxPkg& request) override {
    RxPkgResult res = Answer(request);
    if (afterTransfer) afterTransfer(request);
    return res;
  }

 private:
  RxPkgResult Answer(const ZarnTxPkg& request) {
    requests.push_back(request);
    ZarnTxPkg copy = request;
    frames.push_back(copy.Pack());
    if (unplugged_) Close();
    if (!open_) return {std::nullopt, support::Error::New("hid device closed")};
    if (script_.empty()) return {std::nullopt, support::Error::New("no reply scripted")};
    Step step = std::move(script_.front());
    script_.pop_front();
    if (step.err) return {std::nullopt, step.err};
    if (step.frame) {
      RxPkgResult res = RxPkgFromData(*step.frame);
      if (res.Err && !res.Err.Is(ErrCrc)) return {std::nullopt, res.Err.Wrap("rx error")};
      return {std::move(res.Pkg), {}};
    }
    ZarnRxPkg pkg;
    pkg.Addr = request.Addr;
    pkg.Status = step.status;
    pkg.Seq = step.seq ? *step.seq : request.Seq;
    pkg.Data = std::move(step.data);
    return {std::move(pkg), {}};
  }

  struct Step {
    Bytes data;
    std::uint8_t status;
    std::optional<std::uint8_t> seq;
    support::Error err;
    std::optional<Bytes> frame;
  };
  std::deque<Step> script_;
  CloseCallback onClose_;
  bool open_ = true;
  bool unplugged_ = false;
};

// Bytes from a list of values, for readable tables.
inline Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

}  // namespace zarnbus::testing
