/*
 * Checks which lines a Logger writes at which level, how the log functions behave with and without
 * an installed Logger, and how text from a device is made fit for a line. The fixture gives each
 * test a stream in memory, and Output returns what was written to it so far.
 */
#include "support/logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"

namespace support {
namespace {

// A Logger over an in-memory stream.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { stream_ = open_memstream(&buf_, &size_); }
  // The installed Logger is a local of the test body, so its pointer is dropped here. The buffer
  // belongs to the caller of open_memstream and may be freed only after fclose, which can still
  // write to it.
  void TearDown() override {
    log::SetLogger(nullptr);
    std::fclose(stream_);
    std::free(buf_);
  }
  std::string Output() {
    // buf_ and size_ are brought up to date only by a flush or a close.
    std::fflush(stream_);
    return std::string(buf_, size_);
  }

  char* buf_ = nullptr;
  size_t size_ = 0;
  std::FILE* stream_ = nullptr;
};

TEST_F(LoggerTest, LevelsDecideWhatIsWritten) {
  struct Row {
    int level;
    std::string want;
  };
  const Row rows[] = {
      {-1, ""},
      {0, ""},
      {1, "ERROR: e 1\nWARN: w 2\n"},
      {2, "ERROR: e 1\nWARN: w 2\nINFO: i 3\n"},
      {3, "ERROR: e 1\nWARN: w 2\nINFO: i 3\nDEBUG: d 4\n"},
      {7, "ERROR: e 1\nWARN: w 2\nINFO: i 3\nDEBUG: d 4\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    // Each row writes from the start of the same buffer again; size_ is cleared so that a silent
    // level reads as empty.
    std::rewind(stream_);
    size_ = 0;
    Logger l(stream_);
    l.SetLogLevel(row.level);
    l.Errorf("e {}", 1);
    l.Warnf("w {}", 2);
    l.Infof("i {}", 3);
    l.Debugf("d {}", 4);
    EXPECT_EQ(Output(), row.want);
  }
}

TEST_F(LoggerTest, PlainLineSeparatesArgumentsBySpaces) {
  Logger l(stream_);
  l.SetLogLevel(2);
  l.InfoLn("a", 1);
  l.DebugLn("hidden");
  EXPECT_EQ(Output(), "INFO: a 1\n");
}

TEST_F(LoggerTest, FacadeIsSilentUntilALoggerIsInstalled) {
  Logger l(stream_);
  l.SetLogLevel(3);
  log::Debugf("before {}", 1);
  log::Warnf("before");
  log::SetLogger(&l);
  log::Debugf("[{}] after", "720052");
  log::Warnf("rx: {}: {}", "x", "y");
  log::Errorf("bad");
  EXPECT_EQ(Output(), "DEBUG: [720052] after\nWARN: rx: x: y\nERROR: bad\n");
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  Logger l(stream_);
  l.SetLogLevel(1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 200; ++i) l.WarnLn("thread", t, "line", i);
    });
  }
  // Destroying a jthread joins it, so all lines are written before the output is read.
  threads.clear();
  std::string out = Output();
  size_t lines = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // A last line without its line feed ends the test here; npos + 1 would be 0 and start the loop
    // over.
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    EXPECT_EQ(line.rfind("WARN: thread ", 0), 0u) << line;
    EXPECT_EQ(line.find("WARN", 1), std::string::npos) << line;
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace support

namespace support::log {
namespace {

// Text from a device in a line: untouched when it is plain, escaped and quoted otherwise.
TEST(LogShown, EscapesWhatATerminalWouldExecute) {
  // Plain text comes back without quotes, and one character that needs escaping quotes the whole
  // text. Some literals are split because a hex escape would otherwise swallow the b or C behind
  // it.
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"720052", "720052"},
      {"", ""},
      {"T9 \xC2\xB0" "C", "T9 \xC2\xB0" "C"},
      {"72\x1b]0;title\x07", "\"72\\x1b]0;title\\x07\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {"a\x9b" "b", "\"a\\x9bb\""},          // a lone byte that is no UTF-8
      {"a\xC2\x9b" "b", "\"a\\x9bb\""},      // U+009B, the one-byte CSI
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {std::string_view("a\0b", 3), "\"a\\x00b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shown(c.text), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace support::log
