#include "app/subscribe/stdout_writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace app {

void StdoutWriter::Flush() {
  std::size_t done = 0;
  while (done < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  // One very large record must not pin its size for the rest of the run.
  if (buf_.capacity() > 4 * limit_) {
    std::string().swap(buf_);
    buf_.reserve(limit_ + 4096);
  }
}

}  // namespace app
