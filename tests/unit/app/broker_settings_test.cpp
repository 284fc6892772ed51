#include "app/broker_settings.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "cli_test_util.hpp"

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

// Settings as the subscribe command would build them from its command line.
std::optional<BrokerSettings> SettingsFor(std::vector<std::string> args, std::string* err) {
  AppDef def = BuildAppDef("v", testing::QuietLogger());
  std::optional<BrokerSettings> got;
  def.commands[1].action = [&](CliContext& ctx) -> support::Error {
    auto s = brokerSettingsFrom(ctx);
    if (!s) return s.error();
    got = *s;
    return {};
  };
  Cli cli(def);
  args.insert(args.end(), {"subscribe", "--topic", "t"});
  *err = testing::RunCli(cli, args).err.Text();
  return got;
}

TEST(BrokerSettings, FromOptions) {
  std::string err;
  auto s = SettingsFor({"--broker", "localhost", "-u", "me", "-p", "pw", "-c"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->server, "localhost:1883");
  EXPECT_EQ(s->user, "me");
  EXPECT_EQ(s->password, "pw");
  EXPECT_TRUE(s->clean);
  ASSERT_EQ(s->client_id.size(), std::string("VEQ-ZarnMQTT-").size() + 8);
  EXPECT_EQ(s->client_id.rfind("VEQ-ZarnMQTT-", 0), 0u);

  s = SettingsFor({"--broker", ":1884", "--id", "mine"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->server, ":1884");
  EXPECT_EQ(s->client_id, "mine");
  EXPECT_FALSE(s->clean);

  // An id given on the command line is used as it is, even when empty.
  s = SettingsFor({"--broker", "b", "--id", ""}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->client_id, "");
  s = SettingsFor({"--broker", "b", "--id", "VEQ-ZarnMQTT"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->client_id, "VEQ-ZarnMQTT");
}

TEST(BrokerSettings, BrokerIsRequired) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--broker", ""}}) {
    std::string err;
    EXPECT_FALSE(SettingsFor(args, &err));
    EXPECT_EQ(err, "required flag \"broker\" not set");
  }
}

}  // namespace
}  // namespace app
