#pragma once

// Where publish -v echoes what it published: standard output, shared by the loops of all
// sensors, which write from their own threads. A reader that stops reading must not keep an
// interrupt from ending the program, as the hub workers that echo are joined at the end.

#include <mutex>
#include <string_view>

#include "app/common/stdout_writer.hpp"

namespace app {

class EchoOutput {
 public:
  explicit EchoOutput(int fd = 1) : out_(fd) {}

  // Writes one echo at once: echoes of several sensors may follow each other but never mix,
  // and each is out before the call returns, so that a reader sees every message as it goes.
  // Safe from any thread.
  void Write(std::string_view block);

  // Safe from any thread: ends a write that waits for the reader, and drops every later echo.
  void Abandon() { out_.Abandon(); }

 private:
  std::mutex mu_;
  StdoutWriter out_;  // guarded by mu_, apart from Abandon()
};

}  // namespace app
