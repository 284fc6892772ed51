/*
 * Turns parsed command-line options into the typed settings that the commands run with. Building
 * the broker settings can fail, and the first problem found is returned as the error; the other
 * builders copy options without checking them. Publish and subscribe read the output flags through
 * the same helper, and publish then adjusts its own copy to suit the default value template.
 */
#include "app/options.hpp"

#include <string_view>
#include <utility>

namespace app {

int VerbosityFrom(const cli::CliContext& ctx) { return ctx.Count("verbose"); }

support::Result<BrokerSettings> BrokerSettingsFrom(const cli::CliContext& ctx) {
  const std::string broker = ctx.String("broker");
  if (broker.empty()) return support::Error::New("required flag \"broker\" not set");

  BrokerSettings s;
  auto server = BrokerServer(broker, kDefaultBrokerPort);
  if (!server) return server.error();
  s.server = std::move(*server);
  s.user = ctx.String("user");
  s.password = ctx.String("password");
  if (ctx.IsSet("password-file")) {
    // Both tests ask whether the option was given, not what it holds, so even an empty --password
    // conflicts with the file.
    if (ctx.IsSet("password")) {
      return support::Error::New("--password and --password-file exclude each other: give one");
    }
    auto password = ReadPasswordFile(ctx.String("password-file"));
    if (!password) return password.error();
    s.password = std::move(*password);
  }
  s.client_id = ctx.String("id");
  // MQTT sends each with a two-byte length: a longer one could only reach the broker mangled.
  for (const auto& [name, value] :
       {std::pair<std::string_view, const std::string&>{"id", s.client_id},
        {"user", s.user},
        {"password", s.password}}) {
    // This runs after the password file is read, so a password from there meets the same limit. A
    // value of exactly kMaxCredentialLength bytes passes.
    if (value.size() > kMaxCredentialLength) {
      return support::Error::Format("--{} is {} bytes long, more than the {} bytes MQTT allows",
                                    name, value.size(), kMaxCredentialLength);
    }
  }
  // An id given on the command line is used as it is, even when empty; only the default one
  // gets a suffix, so that two runs do not take over each other's broker session.
  if (!ctx.IsSet("id")) {
    const std::string suffix = genId();
    // Without a suffix the default id stays unchanged, with no dangling '-' at its end.
    if (!suffix.empty()) {
      s.client_id += '-';
      s.client_id += suffix;
    }
  }
  s.clean = ctx.Bool("clean");
  return s;
}

OutputStyle OutputStyleFrom(const cli::CliContext& ctx) {
  OutputStyle o;
  o.pretty = ctx.Bool("pretty");
  o.color = !ctx.Bool("no-color");
  o.json = ctx.Bool("json");
  o.treat_value_as_json = ctx.Bool("treat-value-as-json");
  return o;
}

PublishSettings PublishSettingsFrom(const cli::CliContext& ctx) {
  PublishSettings s;
  s.sensors = ctx.StringSlice("sensor");
  s.all = ctx.Bool("all");
  s.topic_template = ctx.String("topic-template");
  s.value_template = ctx.String("value-template");
  const int verbosity = VerbosityFrom(ctx);
  // A single -v counts 1 and turns on only the echo below; -vv counts 2 and shows the templates
  // too.
  s.show_templates = verbosity > 1;
  s.acquire.value_as_json = ctx.Bool("value-as-json");
  s.acquire.msg_per_channel = ctx.Bool("msg-per-channel");
  s.acquire.echo = verbosity > 0;
  s.acquire.output = OutputStyleFrom(ctx);
  // An explicit --treat-value-as-json keeps its value, even false. Giving --value-template also
  // skips this, whatever its text, because a user's template need not produce JSON.
  if (!ctx.IsSet("value-template") && !ctx.IsSet("treat-value-as-json")) {
    s.acquire.output.treat_value_as_json = true;
  }
  s.announce.status_topic = ctx.String("status-topic");
  s.announce.ha_discovery = ctx.Bool("ha-discovery");
  s.announce.ha_prefix = ctx.String("ha-prefix");
  return s;
}

SubscribeSettings SubscribeSettingsFrom(const cli::CliContext& ctx) {
  SubscribeSettings s;
  s.topics = ctx.StringSlice("topic");
  s.value_only = ctx.Bool("value-only");
  s.output = OutputStyleFrom(ctx);
  return s;
}

}  // namespace app
