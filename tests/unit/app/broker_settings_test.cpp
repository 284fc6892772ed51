/*
 * Checks how a broker address is completed with a default port and how the random part of a client
 * id is made. addPortIfNotSet only looks for a colon, while BrokerServer also understands schemes
 * and bracketed IPv6 addresses, and returns either an address or an error that explains the right
 * form. The id is tested through genIdFrom, which takes time and random bytes as arguments,
 * because the result of genId differs from call to call.
 */
#include "app/common/broker_settings.hpp"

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

// The port goes behind the host and before a path: "[fe80::1%25eth0]/x" becomes
// "[fe80::1%25eth0]:1883/x". The scheme is compared without regard to case but kept as written.
TEST(BrokerServer, CompletesAddressesAndExplainsTheForms) {
  const struct {
    const char* in;
    const char* want;  // the completed address, when `error` is empty
    const char* error;
  } rows[] = {
      {"localhost", "localhost:1883", ""},
      {"localhost:1884", "localhost:1884", ""},
      {":1884", ":1884", ""},
      {"10.0.0.1", "10.0.0.1:1883", ""},
      {"ssl://localhost", "ssl://localhost", ""},  // only plain MQTT has a port to assume
      {"ws://h/mqtt", "ws://h/mqtt", ""},
      {"unix:///tmp/x", "unix:///tmp/x", ""},
      {"unix://broker.sock", "unix://broker.sock", ""},
      {"tcp:1884", "tcp:1884", ""},  // host "tcp", port 1884, as always
      // IPv6 literals in brackets, with or without a port or a scheme.
      {"[::1]", "[::1]:1883", ""},
      {"[::1]:1884", "[::1]:1884", ""},
      {"tcp://[::1]", "tcp://[::1]:1883", ""},
      {"tcp://[::1]:1884", "tcp://[::1]:1884", ""},
      {"mqtt://u:p@[fe80::1%25eth0]/x", "mqtt://u:p@[fe80::1%25eth0]:1883/x", ""},
      {"tcp://localhost", "tcp://localhost:1883", ""},
      {"TCP://h", "TCP://h:1883", ""},
      // Without brackets the port cannot be told from the address.
      {"::1", "",
       "broker address \"::1\": an IPv6 address must be written in brackets, as in "
       "[::1]:1883"},
      {"fe80::1:1883", "",
       "broker address \"fe80::1:1883\": an IPv6 address must be written in "
       "brackets, as in [::1]:1883"},
      {"tcp://u:secret@::1", "",
       "broker address \"tcp://u:xxxxx@::1\": an IPv6 address must be "
       "written in brackets, as in [::1]:1883"},
      // A scheme needs "//".
      {"unix:/tmp/x", "",
       "broker address \"unix:/tmp/x\": missing \"//\" after \"unix:\", as in "
       "unix:///tmp/x"},
      {"tcp:localhost:1883", "",
       "broker address \"tcp:localhost:1883\": missing \"//\" after "
       "\"tcp:\", as in tcp://localhost:1883"},
      {"ssl:/h:8883", "",
       "broker address \"ssl:/h:8883\": missing \"//\" after \"ssl:\", as in "
       "ssl://h:8883"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    const auto got = BrokerServer(r.in, 1883);
    // Each row fills either the address or the error, and the error decides which one is checked.
    if (*r.error == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got.ok());
      // The whole message is compared, which also pins that a password in the address is shown as
      // "xxxxx".
      EXPECT_EQ(got.error().Text(), r.error);
    }
  }
}

TEST(GenId, TimeAndRandomBytesInBase64) {
  // The three low bytes of the time and three random bytes are encoded: F9 2A 53 gives "+SpT", and
  // three zeros give "AAAA". The top byte 65 is dropped.
  EXPECT_EQ(genIdFrom(0x65F92A53, {0, 0, 0}), "+SpTAAAA");
  EXPECT_EQ(genIdFrom(0xFFFFFFFF, {0xff, 0xff, 0xff}), "////////");
  EXPECT_EQ(genIdFrom(0, {0xfb, 0xef, 0xbe}), "AAAA++++");
  const std::string id = genId();
  // Six bytes fill eight base64 characters exactly, so there is no '=' padding and the check below
  // does not allow any.
  ASSERT_EQ(id.size(), 8u);
  for (const char c : id)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/');
}

}  // namespace
}  // namespace app
