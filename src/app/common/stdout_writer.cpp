#include "app/common/stdout_writer.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace app {

StdoutWriter::StdoutWriter(int fd, std::size_t limit) : fd_(fd), limit_(limit) {
  buf_.reserve(limit_ + 4096);
  struct stat st {};
  regular_ = ::fstat(fd_, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

StdoutWriter::~StdoutWriter() {
  Flush();
  if (wake_ >= 0) ::close(wake_);
}

void StdoutWriter::Abandon() {
  abandoned_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void StdoutWriter::WriteOut(std::string_view s) {
  // Without the event (no eventfd left) writes block as plain writes do.
  const bool can_wait = !regular_ && wake_ >= 0;
  std::size_t done = 0;
  while (done < s.size() && !Abandoned()) {
    std::size_t chunk = s.size() - done;
    if (can_wait) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      // An error or hang-up shows in the write below.
      chunk = std::min<std::size_t>(chunk, PIPE_BUF);
    }
    const ssize_t n = ::write(fd_, s.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void StdoutWriter::WriteDirect(std::string_view s) {
  Flush();
  WriteOut(s);
}

void StdoutWriter::Flush() {
  WriteOut(buf_);
  buf_.clear();
  // One very large record must not pin its size for the rest of the run.
  if (buf_.capacity() > 4 * limit_) {
    std::string().swap(buf_);
    buf_.reserve(limit_ + 4096);
  }
}

}  // namespace app
