/*
 * Runs ParseByteSize over one table of texts with their byte counts and one with exact error
 * messages, so rewording a message fails here too.
 */
#include "support/byte_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace support {
namespace {

// Units ending in iB count in powers of 1024, the others in powers of 1000: 256MiB is 256 *
// 1048576. The last row is the largest 64-bit value.
TEST(ParseByteSize, NumbersAndUnits) {
  const struct {
    const char* text;
    std::uint64_t want;
  } rows[] = {
      {"0", 0},
      {"1000", 1000},
      {"7B", 7},
      {"10MB", 10'000'000},
      {"10mb", 10'000'000},
      {"3KB", 3000},
      {"2GB", 2'000'000'000},
      {"1KiB", 1024},
      {"256MiB", 268'435'456},
      {"1gib", 1'073'741'824},
      {"18446744073709551615", 18'446'744'073'709'551'615u},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto got = ParseByteSize(r.text);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, r.want);
  }
}

// Everything after the leading digits is taken as the unit, hence ".5MB". The last row's number
// fits 64 bits and overflows only when multiplied by 1000.
TEST(ParseByteSize, Errors) {
  const struct {
    const char* text;
    const char* want;
  } rows[] = {
      {"", "invalid size \"\""},
      {"MB", "invalid size \"MB\""},
      {"-1MB", "invalid size \"-1MB\""},
      {"+1", "invalid size \"+1\""},
      {" 1", "invalid size \" 1\""},
      {"1.5MB", "unknown unit \".5MB\" in size \"1.5MB\""},
      {"10 MB", "unknown unit \" MB\" in size \"10 MB\""},
      {"10XB", "unknown unit \"XB\" in size \"10XB\""},
      {"10Mb/s", "unknown unit \"Mb/s\" in size \"10Mb/s\""},
      {"18446744073709551616", "size \"18446744073709551616\" is too large"},
      {"18446744073709552KB", "size \"18446744073709552KB\" is too large"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto got = ParseByteSize(r.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), r.want);
  }
}

}  // namespace
}  // namespace support
