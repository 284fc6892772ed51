/*
 * Runs ParseSensorArgs on arguments of the form key+option and checks both of its results: the
 * selection and the text it prints. An accepted key goes into the settings map and into one of two
 * filters, serials or paths; a refused argument enters none of them and prints one line. Parse
 * captures the text in memory, so the tests compare exact messages.
 */
#include "app/publish/sensor_args.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Parsed {
  SensorSelection sel;
  std::string messages;
};

// The stream from open_memstream allocates and grows the buffer itself, and the caller has to free
// it. ParseSensorArgs writes to it while p is built.
Parsed Parse(const std::vector<std::string>& args) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  Parsed p{ParseSensorArgs(args, f), {}};
  // Closing flushes the stream and settles buf and size; reading them before could miss text.
  std::fclose(f);
  p.messages.assign(buf, size);
  std::free(buf);
  return p;
}

TEST(ParseSensorArgs, FormsOfOneArgument) {
  struct Row {
    std::string arg;
    std::string key;
    bool serial;  // which filter the key enters
    support::Duration every;
    std::string message;
  };
  // A number is a serial while it fits in 32 bits: 4294967295 does, 4294967296 becomes a path. The
  // key is kept as written, leading zero included. A bare number after the plus is in seconds, no
  // option means 1s, and 1m30s gives 90s. Asking for fast mode only adds a message and leaves the
  // 1s.
  const Row rows[] = {
      {"720052", "720052", true, seconds(1), ""},
      {"720052+10s", "720052", true, seconds(10), ""},
      {"720052+1m30s", "720052", true, seconds(90), ""},
      {"720052+5", "720052", true, seconds(5), ""},
      {"720052+0", "720052", true, seconds(0), ""},
      {"720052+500ms", "720052", true, milliseconds(500), ""},
      {"720052+10s+x", "720052", true, seconds(10), ""},
      {"720052+f", "720052", true, seconds(1),
       "720052+f: fast mode is currently not supported, using default values for sensor\n"},
      {"720052+F", "720052", true, seconds(1),
       "720052+F: fast mode is currently not supported, using default values for sensor\n"},
      {"0720052", "0720052", true, seconds(1), ""},
      {"4294967295", "4294967295", true, seconds(1), ""},
      {"4294967296", "4294967296", false, seconds(1), ""},
      {"/dev/hidraw3+2s", "/dev/hidraw3", false, seconds(2), ""},
      {"1-1.4:1.0", "1-1.4:1.0", false, seconds(1), ""},
      // The longest interval, and the longest number of seconds, are still taken.
      {"720052+876000h", "720052", true, std::chrono::hours(876000), ""},
      {"720052+2147483647", "720052", true, seconds(2147483647), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arg);
    Parsed p = Parse({row.arg});
    // at() below would throw for a missing key, so a failure stops the test here.
    ASSERT_EQ(p.sel.settings.count(row.key), 1u);
    EXPECT_EQ(p.sel.settings.at(row.key).Every, row.every);
    EXPECT_EQ(p.sel.serials,
              row.serial ? std::vector<std::string>{row.key} : std::vector<std::string>{});
    EXPECT_EQ(p.sel.paths,
              row.serial ? std::vector<std::string>{} : std::vector<std::string>{row.key});
    EXPECT_EQ(p.messages, row.message);
  }
}

// A mistyped option must not select anything: an empty filter would admit every hub.
TEST(ParseSensorArgs, BadOrNegativeOptionSkipsTheSensorEntirely) {
  struct Row {
    std::string arg;
    std::string message;
  };
  // 876000h is the longest interval taken, so one nanosecond more is refused. 2562047h would still
  // fit a signed 64-bit count of nanoseconds and is refused too: the limit lies below that of the
  // type.
  const Row rows[] = {
      {"720052+10x", "720052+10x: parsing \"10x\": invalid syntax, skipping sensor\n"},
      {"720052+", "720052+: parsing \"\": invalid syntax, skipping sensor\n"},
      {"720052+99999999999",
       "720052+99999999999: parsing \"99999999999\": value out of range, skipping sensor\n"},
      {"720052+-5", "720052+-5: negative value for 'interval', skipping sensor\n"},
      {"720052+-1s", "720052+-1s: negative value for 'interval', skipping sensor\n"},
      // Intervals whose timing arithmetic would overflow.
      {"720052+876000h1ns",
       "720052+876000h1ns: parsing \"876000h1ns\": value out of range, skipping sensor\n"},
      {"720052+2562047h",
       "720052+2562047h: parsing \"2562047h\": value out of range, skipping sensor\n"},
      {"x+9223372036854775807ns",
       "x+9223372036854775807ns: parsing \"9223372036854775807ns\": value out of range, skipping "
       "sensor\n"},
      // No key: nothing to select.
      {"", ": missing serial number or path, skipping sensor\n"},
      {"+1s", "+1s: missing serial number or path, skipping sensor\n"},
      {"+f", "+f: missing serial number or path, skipping sensor\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arg);
    Parsed p = Parse({row.arg});
    EXPECT_TRUE(p.sel.Empty());
    EXPECT_TRUE(p.sel.settings.empty());
    EXPECT_EQ(p.messages, row.message);
  }
}

TEST(ParseSensorArgs, EmptyKeysAreSkippedAndTheRestKept) {
  // "--sensor ," is read as two empty arguments.
  Parsed p = Parse({"", "720052", ""});
  EXPECT_EQ(p.sel.serials, std::vector<std::string>{"720052"});
  EXPECT_TRUE(p.sel.paths.empty());
  EXPECT_EQ(p.messages,
            ": missing serial number or path, skipping sensor\n"
            ": missing serial number or path, skipping sensor\n");
}

TEST(ParseSensorArgs, LaterKeyWinsAndFiltersKeepEveryKey) {
  // The second 720052 overwrites the 10s of the first in the map but is appended to serials again,
  // so that filter holds it twice, in argument order.
  Parsed p = Parse({"720052+10s", "700002", "720052+5", "/dev/hidraw1"});
  EXPECT_EQ(p.sel.settings.at("720052").Every, seconds(5));
  EXPECT_EQ(p.sel.settings.at("700002").Every, seconds(1));
  EXPECT_EQ(p.sel.serials, (std::vector<std::string>{"720052", "700002", "720052"}));
  EXPECT_EQ(p.sel.paths, (std::vector<std::string>{"/dev/hidraw1"}));
}

}  // namespace
}  // namespace app
