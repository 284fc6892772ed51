// The typed settings the actions build from the command line.

#include "app/options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/app_def.hpp"
#include "app/json_output.hpp"
#include "cli_test_util.hpp"

namespace app {
namespace {

// Runs the real option table over `args` with the action of `command` replaced by `read`, which
// gets the command's context; returns the run's error text.
template <typename Read>
std::string WithContext(std::vector<std::string> args, std::size_t command, Read read) {
  cli::AppDef def = BuildAppDef("v", testing::QuietLogger());
  def.commands[command].action = [&](cli::CliContext& ctx) -> support::Error { return read(ctx); };
  cli::Cli cli(def);
  return testing::RunCli(cli, args).err.Text();
}

std::optional<BrokerSettings> BrokerFor(std::vector<std::string> args, std::string* err) {
  std::optional<BrokerSettings> got;
  args.insert(args.end(), {"subscribe", "--topic", "t"});
  *err = WithContext(args, 1, [&](const cli::CliContext& ctx) -> support::Error {
    auto s = BrokerSettingsFrom(ctx);
    if (!s) return s.error();
    got = *s;
    return {};
  });
  return got;
}

TEST(BrokerSettings, FromOptions) {
  std::string err;
  auto s = BrokerFor({"--broker", "localhost", "-u", "me", "-p", "pw", "-c"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->server, "localhost:1883");
  EXPECT_EQ(s->user, "me");
  EXPECT_EQ(s->password, "pw");
  EXPECT_TRUE(s->clean);
  ASSERT_EQ(s->client_id.size(), std::string("VEQ-ZarnMQTT-").size() + 8);
  EXPECT_EQ(s->client_id.rfind("VEQ-ZarnMQTT-", 0), 0u);

  s = BrokerFor({"--broker", ":1884", "--id", "mine"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->server, ":1884");
  EXPECT_EQ(s->client_id, "mine");
  EXPECT_FALSE(s->clean);

  // An id given on the command line is used as it is, even when empty.
  s = BrokerFor({"--broker", "b", "--id", ""}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->client_id, "");
  s = BrokerFor({"--broker", "b", "--id", "VEQ-ZarnMQTT"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->client_id, "VEQ-ZarnMQTT");
}

// MQTT carries each with a two-byte length: a longer one used to go out with its length wrapped.
TEST(BrokerSettings, CredentialsLongerThanMqttAllowsAreRefused) {
  const std::string max(65535, 'x');
  const std::string over(70000, 'x');
  struct Row {
    std::vector<std::string> args;
    const char* error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {{"--id", max, "-u", max, "-p", max}, ""},
      {{"--id", over}, "--id is 70000 bytes long, more than the 65535 bytes MQTT allows"},
      {{"-u", over}, "--user is 70000 bytes long, more than the 65535 bytes MQTT allows"},
      {{"--password", over},
       "--password is 70000 bytes long, more than the 65535 bytes MQTT allows"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    std::vector<std::string> args = {"--broker", "b"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::string err;
    const auto s = BrokerFor(args, &err);
    EXPECT_EQ(err, row.error);
    EXPECT_EQ(s.has_value(), *row.error == '\0');
  }
}

TEST(BrokerSettings, AddressErrorsComeBeforeAnyConnection) {
  std::string err;
  EXPECT_FALSE(BrokerFor({"--broker", "::1"}, &err));
  EXPECT_EQ(err,
            "broker address \"::1\": an IPv6 address must be written in brackets, as in "
            "[::1]:1883");
  auto s = BrokerFor({"--broker", "[::1]"}, &err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->server, "[::1]:1883");
}

TEST(BrokerSettings, BrokerIsRequired) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--broker", ""}}) {
    std::string err;
    EXPECT_FALSE(BrokerFor(args, &err));
    EXPECT_EQ(err, "required flag \"broker\" not set");
  }
}

// The password from a file, so that it need not stand on a command line where other users of the
// machine can read it.
TEST(BrokerSettings, PasswordFromFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zarn-pwfile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&dir](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  const std::string long_line(65536, 'x');
  const auto refused = [](const std::string& file, const char* why) {
    return "--password-file \"" + file + "\": " + why;
  };
  struct Row {
    std::string file;
    bool accepted;
    std::string want;  // the password, or the error when refused
  };
  const std::vector<Row> rows = {
      {write("plain", "s3cret\nsecond line\n"), true, "s3cret"},
      {write("crlf", "s3cret\r\n"), true, "s3cret"},
      {write("no-eol", " spaced out "), true, " spaced out "},
      {write("empty", ""), true, ""},
      {write("max", long_line.substr(1) + "\r\nrest"), true, long_line.substr(1)},
      {write("long", long_line + "\n"), false,
       refused((dir / "long").string(), "the password is longer than the 65535 bytes MQTT allows")},
      {(dir / "missing").string(), false,
       refused((dir / "missing").string(), "No such file or directory")},
      {dir.string(), false, refused(dir.string(), "Is a directory")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string err;
    const auto s = BrokerFor({"--broker", "b", "--password-file", row.file}, &err);
    if (row.accepted) {
      ASSERT_TRUE(s) << err;
      EXPECT_EQ(s->password, row.want);
    } else {
      EXPECT_FALSE(s);
      EXPECT_EQ(err, row.want);
    }
  }

  std::string err;
  EXPECT_FALSE(
      BrokerFor({"--broker", "b", "-p", "x", "--password-file", (dir / "plain").string()}, &err));
  EXPECT_EQ(err, "--password and --password-file exclude each other: give one");
  std::filesystem::remove_all(dir);
}

PublishSettings PublishFor(const std::vector<std::string>& args) {
  PublishSettings got;
  WithContext(args, 0, [&](const cli::CliContext& ctx) -> support::Error {
    got = PublishSettingsFrom(ctx);
    return {};
  });
  return got;
}

TEST(PublishSettings, FromOptions) {
  const PublishSettings s =
      PublishFor({"-vv", "--pretty", "publish", "-s", "1+2s,2", "-a", "--topic-template", "t",
                  "--value-as-json", "--msg-per-channel"});
  EXPECT_EQ(s.sensors, (std::vector<std::string>{"1+2s", "2"}));
  EXPECT_TRUE(s.all);
  EXPECT_EQ(s.topic_template, "t");
  EXPECT_TRUE(s.show_templates);
  EXPECT_TRUE(s.acquire.value_as_json);
  EXPECT_TRUE(s.acquire.msg_per_channel);
  EXPECT_TRUE(s.acquire.echo);
  EXPECT_TRUE(s.acquire.output.pretty);
  EXPECT_TRUE(s.acquire.output.color);

  const PublishSettings quiet = PublishFor({"--no-color", "publish", "-a"});
  EXPECT_FALSE(quiet.show_templates);
  EXPECT_FALSE(quiet.acquire.echo);
  EXPECT_FALSE(quiet.acquire.output.color);
  EXPECT_EQ(quiet.topic_template, "VEQ-ZarnSensor/{{.Serial}}");
  // Availability and discovery are off unless asked for.
  EXPECT_EQ(quiet.announce.status_topic, "");
  EXPECT_FALSE(quiet.announce.ha_discovery);
  EXPECT_EQ(quiet.announce.ha_prefix, "homeassistant");

  const PublishSettings announce = PublishFor(
      {"publish", "-a", "--status-topic", "gw/one", "--ha-discovery", "--ha-prefix", "ha"});
  EXPECT_EQ(announce.announce.status_topic, "gw/one");
  EXPECT_TRUE(announce.announce.ha_discovery);
  EXPECT_EQ(announce.announce.ha_prefix, "ha");
}

// Without a value template of their own users get the default one, which makes JSON: its echo
// is treated as JSON unless the user said otherwise.
TEST(PublishSettings, DefaultValueTemplateIsTreatedAsJson) {
  const struct {
    std::vector<std::string> args;
    bool treated;
  } rows[] = {
      {{"publish"}, true},
      {{"publish", "--value-template", "{{.Serial}}"}, false},
      {{"--treat-value-as-json", "publish", "--value-template", "x"}, true},
      {{"--treat-value-as-json=false", "publish"}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.size());
    EXPECT_EQ(PublishFor(r.args).acquire.output.treat_value_as_json, r.treated);
  }
}

TEST(SubscribeSettings, FromOptions) {
  SubscribeSettings got;
  WithContext({"--json", "--treat-value-as-json", "subscribe", "--topic", "a/#,b", "--value-only"},
              1, [&](const cli::CliContext& ctx) -> support::Error {
                got = SubscribeSettingsFrom(ctx);
                return {};
              });
  EXPECT_EQ(got.topics, (std::vector<std::string>{"a/#", "b"}));
  EXPECT_TRUE(got.value_only);
  EXPECT_TRUE(got.output.json);
  EXPECT_TRUE(got.output.treat_value_as_json);
  EXPECT_FALSE(got.output.pretty);
}

TEST(FormatJsonAsString, StyleAndTrailingLineFeeds) {
  const OutputStyle plain{false, false, false, false};
  const OutputStyle pretty{true, false, false, false};
  EXPECT_EQ(formatJsonAsString(plain, "{\"a\":1}\n\n"), "{\"a\":1}");
  EXPECT_EQ(formatJsonAsString(plain, "x\r\n"), "x\r");
  EXPECT_EQ(formatJsonAsString(pretty, "{\"a\":[1,2]}"), "{\n  \"a\": [1, 2]\n}");
  EXPECT_EQ(formatJsonAsString(pretty, "not json\n"), "not json");
}

TEST(TopicValueJson, TopicAlwaysAStringValueRawOrString) {
  EXPECT_EQ(TopicValueJson("a/\"b", "{\"x\":1}", ValueForm::kRaw),
            "{\"topic\":\"a/\\\"b\",\"value\":{\"x\":1}}");
  EXPECT_EQ(TopicValueJson("t", "say \"hi\"", ValueForm::kString),
            "{\"topic\":\"t\",\"value\":\"say \\\"hi\\\"\"}");
}

}  // namespace
}  // namespace app
