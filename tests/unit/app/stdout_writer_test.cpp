#include "app/common/stdout_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace app {
namespace {

// What is waiting in the pipe, without blocking.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(StdoutWriter, WritesWhenFullOrFlushedNeverPerRecord) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
  {
    StdoutWriter w(p[1], 16);
    w.Write("abc\n");
    w.Write("def\n");
    EXPECT_EQ(Drain(p[0]), "");  // collected, not yet written
    w.Flush();
    EXPECT_EQ(Drain(p[0]), "abc\ndef\n");
    w.Write("0123456789\n");
    w.Write("0123456789\n");  // past the limit: written as one
    EXPECT_EQ(Drain(p[0]), "0123456789\n0123456789\n");
    w.Buffer() += "tail\n";
    w.Appended();
  }  // the rest goes out when the writer ends
  EXPECT_EQ(Drain(p[0]), "tail\n");
  ::close(p[0]);
  ::close(p[1]);
}

// A reader that stops reading cannot hold the writer: Abandon, from another thread, ends the
// write that waits and drops what comes later.
TEST(StdoutWriter, AbandonEndsAWriteThatWaitsForTheReader) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  StdoutWriter w(p[1], 4096);
  auto writing = std::async(std::launch::async, [&w] {
    w.WriteDirect(std::string(4 << 20, 'x'));  // far more than the pipe holds
  });
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  w.Abandon();
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(w.Abandoned());
  w.Write("dropped\n");
  w.Flush();
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace app
