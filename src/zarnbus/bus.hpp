#pragma once

// The packet transport under a bus session. In the program it is the HID link over one sensor
// hub; tests put a scripted fake behind it.
//
// Threads. The session calls OnClose, Open, Transfer and Close from the hub's own task, one
// call at a time. Close may also come from another task while a Transfer runs; an
// implementation must allow that. IsOpen and Path may be called from any task.
//
// Closing. A transport closes either because Close was called or on its own (the hub went
// away). Either way it calls the callback stored with OnClose exactly once, from whichever task
// notices the close (for the HID link: a Transfer, the listener's look at an idle link, or
// Close). After that every Transfer fails with the transport's own error. The session's
// callback only closes its Disconnected signal, which is shared between the session and the
// callback, so the callback stays valid even when the
// transport outlives the session.

#include <functional>
#include <string>

#include "zarnbus/packet.hpp"

namespace zarnbus {

class Bus {
 public:
  using CloseCallback = std::function<void()>;

  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  virtual ~Bus() = default;

  // Shuts the transport down. Safe to call more than once; the close callback runs once.
  virtual void Close() = 0;
  // Whether the transport is usable.
  virtual bool IsOpen() const = 0;
  // Stores the one callback to run when the transport has closed, replacing any earlier one.
  // A transport that closed before a callback was stored calls none.
  virtual void OnClose(CloseCallback callback) = 0;
  // Called once by the session right after OnClose.
  virtual void Open() = 0;
  // The transport's device path (empty when closed).
  virtual std::string Path() const = 0;
  // Between exchanges, from the session's task: lets a transport that does not watch its device
  // all the time notice now that it has gone (it then closes, as above). Never waits for the
  // device. A transport that notices by itself has nothing to do.
  virtual void CheckIdle() {}
  // Sends `request` as it is (with its sequence number; the transport packs it) and returns
  // the response it decoded. A response whose checksum failed is delivered without error. On
  // any failure (closed, time-out, undecodable frame) Err is set and the caller does not look
  // at Pkg.
  virtual RxPkgResult Transfer(const ZarnTxPkg& request) = 0;
};

}  // namespace zarnbus
