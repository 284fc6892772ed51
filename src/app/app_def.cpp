/*
 * Describes the command line as data, the global options and the commands with their own options
 * and actions, and turns the outcome of a run into an exit status. BuildAppDef puts the
 * description together, and the parser later calls the hook and the actions stored in it. The
 * actions that talk to the broker share one path: read the settings from the parsed context,
 * return the first error, then create the client and run the command with it. The template help
 * takes a different way out: it returns a marker error that ReportExit counts as success.
 */
#include "app/app_def.hpp"

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "app/common/broker_client.hpp"
#include "app/common/options.hpp"
#include "app/publish/announcer.hpp"
#include "app/publish/publish.hpp"
#include "app/publish/template_help.hpp"
#include "app/subscribe/subscribe.hpp"
#include "app/watch/watch.hpp"
#include "mqtt/client.hpp"
#include "mqtt/url.hpp"
#include "record/default_templates.hpp"
#include "support/log.hpp"

namespace app {
namespace {

using cli::CliContext;
using cli::CommandDef;
using cli::DefaultShown;
using cli::OptionDef;
using cli::OptionKind;

// The default is stored as a list of one text, the same field that list options use. An option
// with no real default therefore holds one empty text, not an empty list.
OptionDef Text(std::string name, std::string alias, std::string def, std::string usage) {
  OptionDef o;
  o.name = std::move(name);
  o.alias = std::move(alias);
  o.kind = OptionKind::kText;
  o.default_value = {std::move(def)};
  o.usage = std::move(usage);
  return o;
}

// Sets no default value; `shown` only selects how the help presents the default.
OptionDef Switch(std::string name, std::string alias, DefaultShown shown, std::string usage) {
  OptionDef o;
  o.name = std::move(name);
  o.alias = std::move(alias);
  o.kind = OptionKind::kSwitch;
  o.shown = shown;
  o.usage = std::move(usage);
  return o;
}

// Changes only what the help displays. The value used when the option is absent stays in
// default_value: --id keeps "VEQ-ZarnMQTT" although the help shows a longer form.
OptionDef ShownAs(OptionDef o, std::string text) {
  o.shown = DefaultShown::kText;
  o.default_text = std::move(text);
  return o;
}

// New options belong at the end, since the order of this list is the order in which help and
// completion show them.
std::vector<OptionDef> GlobalOptions() {
  std::vector<OptionDef> o;
  OptionDef broker = Text("broker", "", "", "The broker (required)");
  // A password written into the address is as secret as one given with --password.
  broker.secret_part =
      [](std::string_view value) -> std::optional<std::pair<std::size_t, std::size_t>> {
    // The offset counts from the start of the option's value, because that is all this function is
    // given. An empty result means that nothing in the value has to be hidden.
    const auto span = mqtt::PasswordSpan(value);
    if (!span) return std::nullopt;
    return std::pair{span->offset, span->length};
  };
  o.push_back(broker);
  o.push_back(Text("user", "u", "", "Username"));
  OptionDef password = Text("password", "p", "", "Password");
  // Marks the whole value as secret, where --broker marks only a part. Spans reported as secret
  // are overwritten with asterisks in the process's argument memory.
  password.secret = true;
  o.push_back(password);
  o.push_back(Switch("clean", "c", DefaultShown::kValue, "Set clean session"));
  o.push_back(
      ShownAs(Text("id", "", "VEQ-ZarnMQTT", "Client id"), "VEQ-ZarnMQTT-xxxxxxxx (x is random)"));
  o.push_back(Switch("verbose", "v", DefaultShown::kNone, "Increase verbosity"));
  o.push_back(Switch("pretty", "", DefaultShown::kNone, "Prettify output"));
  o.push_back(Switch("no-color", "", DefaultShown::kNone, "Disable color"));
  o.push_back(Switch("json", "", DefaultShown::kNone, "Try to output only json"));
  o.push_back(Switch("treat-value-as-json", "", DefaultShown::kNone, "Treat the value as json"));
  // Options beyond the original set come after it, so its help and completion stay as they were.
  o.push_back(Text("password-file", "", "",
                   "Read the password from the first line of this file (instead of --password)"));
  o.push_back(
      Text("cafile", "", "", "Trust the CA certificates in this PEM file instead of the system's"));
  o.push_back(Text("capath", "", "",
                   "Trust the CA certificates in this directory (hashed names, as made by openssl "
                   "rehash) instead of the system's"));
  o.push_back(Text("cert", "", "", "Client certificate (PEM) for brokers that require one"));
  o.push_back(Text("key", "", "", "Private key of --cert (PEM, not encrypted)"));
  o.push_back(Switch("insecure", "", DefaultShown::kNone,
                     "Do not check the broker's host name against its certificate (the chain is "
                     "still verified)"));
  // The stored default is empty text; the number appears in the help only. It is 2^28 - 1, the
  // largest length that MQTT's four length bytes of 7 bits each can express.
  o.push_back(ShownAs(Text("max-message-size", "", "",
                           "Skip incoming messages larger than this, with a warning; like 10MB "
                           "(B, KB, MB, GB: powers of 1000; KiB, MiB, GiB: powers of 1024)"),
                      "268435455, the most MQTT allows"));
  return o;
}

CommandDef PublishCommand(const std::string& version) {
  CommandDef c;
  c.name = "publish";
  c.usage = "Publish values from multiple sensors in a given interval (default: 1s)";
  // Filled in by hand because Text makes a single-valued option, while this one collects a list.
  OptionDef sensor;
  sensor.name = "sensor";
  sensor.alias = 's';
  sensor.kind = OptionKind::kTextList;
  sensor.usage =
      "List of sensors, either by serial number or path. The interval value can be specified by "
      "+DURATION, like '720052+10s'";
  c.options.push_back(sensor);
  c.options.push_back(Switch("all", "a", DefaultShown::kNone, "Use all available sensors"));
  // The real default is the full template text; the help points to --help-template instead of
  // printing it.
  c.options.push_back(ShownAs(
      Text("topic-template", "", std::string(record::kDefaultTopicTemplate), "Template for topic"),
      "see --help-template"));
  c.options.push_back(ShownAs(
      Text("value-template", "", std::string(record::kDefaultValueTemplate), "Template for Value"),
      "see --help-template"));
  c.options.push_back(Switch("value-as-json", "", DefaultShown::kValue,
                             "Send the value as json, does not use the 'value-template"));
  c.options.push_back(Switch("msg-per-channel", "", DefaultShown::kValue,
                             "Send a message per channel instead one for all channels"));
  OptionDef help_template =
      Switch("help-template", "", DefaultShown::kNone, "Prints extended help for using templates");
  // Returns an error value although nothing failed, so that the caller can tell this ending from
  // an ordinary OK. ReportExit maps it to status 0.
  help_template.action = [](CliContext&) -> support::Error {
    // Written by length, so the text needs no terminating zero and percent signs in it are not
    // taken as formats.
    std::fwrite(templateHelpText.data(), 1, templateHelpText.size(), stdout);
    return kTemplateHelpShown;
  };
  c.options.push_back(help_template);
  // Options beyond the original set come after it, so its help and completion stay as they were.
  c.options.push_back(
      Text("status-topic", "", "",
           "Publish \"online\"/\"offline\" (retained) on this topic for the program, "
           "with a last will, and on TOPIC/<serial> for each sensor"));
  c.options.push_back(Switch("ha-discovery", "", DefaultShown::kValue,
                             "Announce every sensor channel to Home Assistant (MQTT discovery)"));
  c.options.push_back(
      Text("ha-prefix", "", "homeassistant", "Topic prefix of Home Assistant's MQTT discovery"));
  c.options.push_back(Text("qos", "", "0",
                           "QoS of the readings, 0 or 1; at 1 a reading counts as delivered once "
                           "the broker acknowledged it, and is sent again after a lost connection"));
  c.options.push_back(Text("queue", "", "",
                           "Keep the readings the broker cannot take now in this directory, "
                           "across outages and restarts, and deliver them in order (implies "
                           "--qos 1)"));
  c.options.push_back(Text("queue-size", "", "64MB",
                           "Most the --queue directory holds, like 10MB or 1GB; beyond it the "
                           "oldest readings are evicted"));
  // Discovery names the program's version without its build details ("v1.2.5").
  c.action = [release = version.substr(0, version.find(' '))](CliContext& ctx) -> support::Error {
    // Both groups of settings are read before the client is created, so a bad option ends the
    // command without one.
    auto broker = BrokerSettingsFrom(ctx);
    if (!broker) return broker.error();
    auto parsed = PublishSettingsFrom(ctx);
    if (!parsed) return parsed.error();
    PublishSettings& settings = *parsed;
    // `release` is the version up to its first space, or all of it when it has none, since substr
    // then runs to the end. The lambda keeps its own copy and does not depend on the string passed
    // to PublishCommand.
    settings.announce.program_version = release;
    // MQTT sends the last will inside the CONNECT packet, so it has to be in the broker settings
    // before a client is made from them.
    broker->will = StatusWill(settings.announce);
    // At QoS 1 a reading in flight when the connection goes is sent again after it is back.
    broker->keep_unacknowledged = settings.delivery.qos > 0;
    // Created last, once the broker settings are final. The action owns the client and the
    // settings, and the command only borrows them, so both live until it returns.
    const std::unique_ptr<mqtt::Client> client = createMQTTClient(*broker);
    return cmdPublishMqtt(settings, *client, ctx.Ctx());
  };
  return c;
}

// --topic FILTER, repeatable, for the commands that read from the broker.
OptionDef TopicOption(bool required) {
  OptionDef topic;
  topic.name = "topic";
  topic.kind = OptionKind::kTextList;
  // In MQTT the # wildcard matches the parent level too, so this covers the topic "VEQ-ZarnSensor"
  // itself and everything below it.
  topic.default_value = {"VEQ-ZarnSensor/#"};
  topic.usage = "Topic";
  topic.required = required;
  return topic;
}

CommandDef SubscribeCommand() {
  CommandDef c;
  c.name = "subscribe";
  c.usage = "Subscribe for a mqtt topic";
  c.options.push_back(TopicOption(/*required=*/true));
  c.options.push_back(Switch("value-only", "", DefaultShown::kValue, "Outputs only the value"));
  // Options beyond the original set come after it, so its help and completion stay as they were.
  c.options.push_back(Text("count", "", "", "Exit after printing this many messages"));
  // The default is empty text and not a duration, which leaves SubscribeSettingsFrom to tell an
  // absent limit from a given one.
  c.options.push_back(Text("timeout", "", "",
                           "Exit after this time from the start, like 30s or 1m30s; with --count "
                           "it is an error when fewer messages arrived"));
  c.options.push_back(Text("qos", "", "0",
                           "QoS of the subscriptions: 0, 1 or 2; with a fixed --id and without "
                           "--clean, messages published while the subscriber was away are "
                           "delivered when it is back"));
  c.action = [](CliContext& ctx) -> support::Error {
    auto broker = BrokerSettingsFrom(ctx);
    if (!broker) return broker.error();
    const auto settings = SubscribeSettingsFrom(ctx);
    if (!settings) return settings.error();
    const std::unique_ptr<mqtt::Client> client = createMQTTClient(*broker);
    return cmdSubscribeMqtt(*settings, *client, ctx.Ctx());
  };
  return c;
}

CommandDef WatchCommand() {
  CommandDef c;
  c.name = "watch";
  c.usage = "Show every sensor's latest readings live in the terminal";
  c.options.push_back(TopicOption(/*required=*/false));
  c.action = [](CliContext& ctx) -> support::Error {
    auto broker = BrokerSettingsFrom(ctx);
    if (!broker) return broker.error();
    // Unlike the settings of the other commands, these come back as a plain value, so there is no
    // error to pass on.
    const WatchSettings settings = WatchSettingsFrom(ctx);
    const std::unique_ptr<mqtt::Client> client = createMQTTClient(*broker);
    return cmdWatchMqtt(settings, *client, ctx.Ctx());
  };
  return c;
}

}  // namespace

// The level is one less than the count: 2 gives level 1 and 3 gives level 2, while 0 and 1 change
// nothing. SetLogger receives the logger's address, so the logger must live as long as anything
// logs through it.
void VerbosityHook(const cli::CliContext& ctx, support::Logger& logger) {
  const int count = VerbosityFrom(ctx);
  if (count > 1) {
    logger.SetLogLevel(count - 1);
    support::log::SetLogger(&logger);
  }
}

// `logger` is captured by reference in the hook, so it must outlive the returned definition.
cli::AppDef BuildAppDef(std::string version, support::Logger& logger) {
  cli::AppDef a;
  a.name = "zarn-mqtt";
  a.usage = "VEQ ZarnMQTT";
  a.version = std::move(version);
  a.copyright = "(c) VEQ";
  a.options = GlobalOptions();
  // Reads a.version and not `version`, whose content was moved away above.
  a.commands.push_back(PublishCommand(a.version));
  a.commands.push_back(SubscribeCommand());
  // Commands beyond the original two come after them, so help and completion list them last.
  a.commands.push_back(WatchCommand());
  a.before = [&logger](cli::CliContext& ctx) { VerbosityHook(ctx, logger); };
  return a;
}

// Checks in a fixed order: an error with its own status, then the normal endings, then any other
// error as 1. A bare ErrCanceled gives 0, while the same error wrapped in another gives 1 and
// prints its text.
int ReportExit(const support::Error& error, std::FILE* err) {
  // Zero here means that the error brings no status of its own, not that the run succeeded, so the
  // checks below still decide.
  if (const int status = cli::ExitStatusOf(error); status != 0) {
    std::fprintf(err, "%s\n", error.Text().c_str());
    return status;
  }
  // Only the cancellation itself is the normal end; an error that merely wraps it is a failure.
  const bool canceled = error.Is(support::ErrCanceled) && error.Unwrap().IsOk();
  if (error.IsOk() || canceled || error.Is(kTemplateHelpShown)) {
    // A normal end still writes one newline to `err`, so that stream is not empty after a
    // successful run.
    std::fputs("\n", err);
    return 0;
  }
  std::fprintf(err, "%s\n", error.Text().c_str());
  return 1;
}

}  // namespace app
