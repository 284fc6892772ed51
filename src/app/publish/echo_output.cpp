/*
 * Writes echoes one at a time under a lock, so a stalled one holds up the rest.
 */
#include "app/publish/echo_output.hpp"

namespace app {

void EchoOutput::Write(std::string_view block) {
  const std::lock_guard<std::mutex> lock(mu_);
  out_.WriteDirect(block);
}

}  // namespace app
