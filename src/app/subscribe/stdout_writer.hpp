#pragma once

// Buffered writing to standard output for a stream of records: records are collected and
// written with one system call once the buffer is full or the producer says no further record
// waits, so that a fast stream costs few writes and a slow one shows every record at once.

#include <cstddef>
#include <string>
#include <string_view>

namespace app {

class StdoutWriter {
 public:
  explicit StdoutWriter(int fd = 1, std::size_t limit = 64 * 1024) : fd_(fd), limit_(limit) {
    buf_.reserve(limit_ + 4096);
  }
  ~StdoutWriter() { Flush(); }
  StdoutWriter(const StdoutWriter&) = delete;
  StdoutWriter& operator=(const StdoutWriter&) = delete;

  // The buffer to append one record to; call Appended() after.
  std::string& Buffer() { return buf_; }
  void Appended() {
    if (buf_.size() >= limit_) Flush();
  }
  void Write(std::string_view s) {
    buf_.append(s);
    Appended();
  }
  // Writes what is buffered. Write errors are ignored: the records are dropped.
  void Flush();

 private:
  const int fd_;
  const std::size_t limit_;
  std::string buf_;
};

}  // namespace app
