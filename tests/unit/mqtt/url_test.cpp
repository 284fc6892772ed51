#include "mqtt/url.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mqtt {
namespace {

TEST(BrokerAddress, CompletionAndParsing) {
  struct Row {
    const char* given;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
  };
  const std::vector<Row> rows = {
      {"localhost:1883", "tcp", "localhost", "1883", ""},
      {":1884", "tcp", "127.0.0.1", "1884", ""},
      {"ssl://localhost", "ssl", "localhost", "", ""},
      {"WS://h:80/mqtt", "ws", "h", "80", "/mqtt"},
      {"tcp://[::1]:1883", "tcp", "::1", "1883", ""},
      {"unix:///run/broker.sock", "unix", "", "", "/run/broker.sock"},
      {"unix://broker.sock", "unix", "broker.sock", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given);
    auto u = ParseUrl(CompleteBrokerAddress(row.given));
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->scheme, row.scheme);
    EXPECT_EQ(u->host, row.host);
    EXPECT_EQ(u->port, row.port);
    EXPECT_EQ(u->path, row.path);
  }
}

TEST(BrokerAddress, UserInformationIsDecodedAndNeverShown) {
  auto u = ParseUrl("tcp://al%40ice:p%3Ass@host:1883/x?y");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->has_user);
  EXPECT_EQ(u->user, "al@ice");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->Redacted(), "tcp://host:1883/x?y");

  auto only_user = ParseUrl("tcp://bob@host:1");
  ASSERT_TRUE(only_user.ok());
  EXPECT_TRUE(only_user->has_user);
  EXPECT_FALSE(only_user->has_password);

  EXPECT_EQ(RedactAddress("tcp://bob:secret@host:1/p"), "tcp://bob:xxxxx@host:1/p");
  EXPECT_EQ(RedactAddress("bob:secret@host:%zz"), "bob:xxxxx@host:%zz");
  EXPECT_EQ(RedactAddress("tcp://host:1"), "tcp://host:1");
}

TEST(BrokerAddress, PasswordSpanIsWhatParsingTakesAsThePassword) {
  struct Row {
    const char* text;
    std::optional<TextSpan> span;
  };
  const std::vector<Row> rows = {
      {"tcp://alice:secret@host:1883", TextSpan{12, 6}},
      {"alice:secret@host", TextSpan{6, 6}},
      {"ws://a:p:q@h:1/x@y", TextSpan{7, 3}},  // the path's "@" is not user information
      {"tcp://a:@h", TextSpan{8, 0}},
      {"tcp://alice@host:1", std::nullopt},
      {"tcp://host:1/a:b@c", std::nullopt},
      {"host:1883", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = PasswordSpan(row.text);
    ASSERT_EQ(got.has_value(), row.span.has_value());
    if (!got) continue;
    EXPECT_EQ(got->offset, row.span->offset);
    EXPECT_EQ(got->length, row.span->length);
    auto u = ParseUrl(CompleteBrokerAddress(row.text));
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->password, std::string_view(row.text).substr(got->offset, got->length));
  }
}

TEST(BrokerAddress, Ipv6LiteralsNeedBrackets) {
  EXPECT_EQ(CompleteBrokerAddress("::1"), "tcp://::1");
  EXPECT_EQ(ParseUrl("tcp://::1").error().Text(),
            "invalid host \"::1\": an IPv6 address must be written in brackets, as in [::1]:1883");
  EXPECT_EQ(ParseUrl("tcp://u:p@fe80::1:1883").error().Text(),
            "invalid host \"fe80::1:1883\": an IPv6 address must be written in brackets, as in "
            "[::1]:1883");
  auto u = ParseUrl(CompleteBrokerAddress("[::1]:1883"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->HostPort(), "[::1]:1883");
}

TEST(BrokerAddress, Unparsable) {
  for (const char* bad : {"tcp://host:12ab", "tcp://ho st:1", "tcp://[::1:1883", "1tcp://h:1",
                          "tcp://h:1/%zz", "tcp://h\x01:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUrl(bad).ok());
  }
  EXPECT_EQ(ParseUrl("tcp://host:12ab").error().Text(), "invalid port \":12ab\" after host");
}

// The TLS options are refused for every other scheme: they would do nothing there.
TEST(BrokerAddress, TlsSchemes) {
  for (const char* scheme : {"ssl", "tls", "mqtts", "mqtt+ssl", "tcps", "wss", "SSL", "Wss"}) {
    EXPECT_TRUE(IsTlsScheme(scheme)) << scheme;
  }
  for (const char* scheme : {"tcp", "mqtt", "ws", "unix", "", "https", "ssl2"}) {
    EXPECT_FALSE(IsTlsScheme(scheme)) << scheme;
  }
}

std::map<std::string, std::string> env;
const char* FakeEnv(const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}

TEST(Proxy, AllProxyAndNoProxy) {
  struct Row {
    std::map<std::string, std::string> vars;
    const char* host;
    const char* want;  // null: direct
  };
  const std::vector<Row> rows = {
      {{}, "broker", nullptr},
      {{{"all_proxy", "socks5://p:1080"}}, "broker", "socks5://p:1080"},
      {{{"ALL_PROXY", "socks5h://p:1"}}, "broker", "socks5h://p:1"},
      {{{"all_proxy", "socks5://p:1"}, {"no_proxy", "other, broker"}}, "broker", nullptr},
      {{{"all_proxy", "socks5://p:1"}, {"NO_PROXY", "*"}}, "broker", nullptr},
      {{{"all_proxy", "socks5://p:1"}, {"no_proxy", ".example.com"}}, "b.example.com", nullptr},
      {{{"all_proxy", "socks5://p:1"}, {"no_proxy", "example.com"}}, "b.example.com", nullptr},
      {{{"all_proxy", "socks5://p:1"}, {"no_proxy", "example.com"}}, "badexample.com",
       "socks5://p:1"},
      {{{"all_proxy", "socks5://p:1"}, {"no_proxy", "broker:1884"}}, "broker", "socks5://p:1"},
      {{{"all_proxy", "socks5://p:1"}, {"no_proxy", "broker:1883"}}, "broker", nullptr},
  };
  for (const auto& row : rows) {
    env = row.vars;
    SCOPED_TRACE(row.host);
    auto got = ProxyFor(row.host, "1883", &FakeEnv);
    if (row.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, row.want);
    }
  }
  env.clear();
}

}  // namespace
}  // namespace mqtt
