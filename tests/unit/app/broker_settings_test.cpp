#include "app/broker_settings.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace app {
namespace {

TEST(AddPortIfNotSet, OnlyWithoutAnyColon) {
  const struct {
    const char* in;
    const char* want;
  } rows[] = {
      {"localhost", "localhost:1883"},
      {"localhost:1884", "localhost:1884"},
      {":1884", ":1884"},
      {"ssl://localhost", "ssl://localhost"},  // a scheme gets no default port
      {"[::1]", "[::1]"},
      {"10.0.0.1", "10.0.0.1:1883"},
  };
  for (const auto& r : rows) EXPECT_EQ(addPortIfNotSet(r.in, 1883), r.want) << r.in;
  EXPECT_EQ(addPortIfNotSet("h", 65535), "h:65535");
}

TEST(GenId, TimeAndRandomBytesInBase64) {
  EXPECT_EQ(genIdFrom(0x65F92A53, {0, 0, 0}), "+SpTAAAA");
  EXPECT_EQ(genIdFrom(0xFFFFFFFF, {0xff, 0xff, 0xff}), "////////");
  EXPECT_EQ(genIdFrom(0, {0xfb, 0xef, 0xbe}), "AAAA++++");
  const std::string id = genId();
  ASSERT_EQ(id.size(), 8u);
  for (const char c : id)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/');
}

}  // namespace
}  // namespace app
