#pragma once

// Buffered writing to standard output for a stream of records: records are collected and
// written with one system call once the buffer is full or the producer says no further record
// waits, so that a fast stream costs few writes and a slow one shows every record at once.
//
// A reader that stops reading (a pipe into a program that is busy or stuck) must not keep the
// program from ending: the producers are threads that the end of the run joins (the broker client's
// thread for subscribe, the hub workers for publish's echo). So a write never waits for the reader
// without also waiting for Abandon(): when the output is not a regular file, the writer polls it
// together with an event that Abandon() sets, and writes at most PIPE_BUF bytes once it is
// writable, which a pipe then takes without blocking. The descriptor's flags stay as they are
// (O_NONBLOCK would be seen by every other process sharing it, the shell among them). After
// Abandon() output is dropped.
//
// Apart from Abandon() and Abandoned(), one thread at a time uses a writer: producers on
// several threads hold a lock of their own around each record.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace app {

class StdoutWriter {
 public:
  explicit StdoutWriter(int fd = 1, std::size_t limit = 64 * 1024);
  ~StdoutWriter();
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
  // Writes what is buffered, then `s` from where it stands: text too large to copy.
  void WriteDirect(std::string_view s);
  // Writes what is buffered. Write errors are ignored: the records are dropped.
  void Flush();

  // The size past which Appended() writes the buffer out.
  std::size_t Limit() const { return limit_; }

  // Safe from any thread: drops what is buffered and everything written later, and ends a
  // write that waits for the reader.
  void Abandon();
  bool Abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  void WriteOut(std::string_view s);

  const int fd_;
  const std::size_t limit_;
  std::string buf_;
  bool regular_ = false;  // a regular file or block device: a write never waits for a reader
  int wake_ = -1;         // an eventfd that Abandon() makes readable
  std::atomic<bool> abandoned_{false};
};

}  // namespace app
