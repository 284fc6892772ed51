/*
 * Turns the parsed command line into the typed settings the commands run on, and stops at the
 * first bad value with an error that names the option. Nothing here connects to the broker, but
 * the password and TLS files are read. The broker address is completed before the TLS options are
 * looked at, because its scheme decides whether they are allowed. IsSet separates an option the
 * user gave from one that only has its default, and several rules depend on that difference.
 */
#include "app/common/options.hpp"

#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/common/input_file.hpp"
#include "mqtt/packet.hpp"
#include "mqtt/url.hpp"
#include "support/byte_size.hpp"

namespace app {

namespace {

// The TLS options that name a file or directory, in the order of the help.
struct TlsPathOption {
  std::string_view name;
  // A pointer to the member, so that the same loops can fill, check and report every path in the
  // table.
  std::string mqtt::TlsSettings::*path;
  // Leads from a file that CheckTlsSettings complains about back to the option that named it.
  mqtt::TlsFile file;
  std::string_view what;  // what a value names
};
constexpr TlsPathOption kTlsPathOptions[] = {
    {"cafile", &mqtt::TlsSettings::ca_file, mqtt::TlsFile::kCaFile, "file"},
    {"capath", &mqtt::TlsSettings::ca_path, mqtt::TlsFile::kCaPath, "directory"},
    {"cert", &mqtt::TlsSettings::cert_file, mqtt::TlsFile::kCert, "file"},
    {"key", &mqtt::TlsSettings::key_file, mqtt::TlsFile::kKey, "file"},
};

// The first entry is returned only for a kind of file the table lacks; a new TlsFile value needs
// its own row, or its errors would be reported under --cafile.
const TlsPathOption& OptionFor(mqtt::TlsFile file) {
  for (const TlsPathOption& o : kTlsPathOptions) {
    if (o.file == file) return o;
  }
  return kTlsPathOptions[0];
}

// The TLS settings of the options for the broker address `server`, their files read and
// checked.
support::Result<mqtt::TlsSettings> TlsSettingsFrom(const cli::CliContext& ctx,
                                                   const std::string& server) {
  mqtt::TlsSettings tls;
  std::string_view first_given;
  for (const TlsPathOption& o : kTlsPathOptions) {
    if (!ctx.IsSet(o.name)) continue;
    tls.*o.path = ctx.String(o.name);
    // Further down an empty path means that the option was not given, so an empty value has to be
    // caught here.
    if ((tls.*o.path).empty()) {
      return support::Error::Format("--{} needs a {} name", o.name, o.what);
    }
    if (first_given.empty()) first_given = o.name;
  }
  tls.check_host_name = !ctx.Bool("insecure");
  // On its own --insecure also demands a TLS address; next to a path option, that one is named
  // instead.
  if (first_given.empty() && !tls.check_host_name) first_given = "insecure";
  // With no TLS option given, any address is accepted, plain or TLS, and the default settings go
  // out with the host name check on.
  if (first_given.empty()) return tls;

  // Given for a plain connection these would be ignored, and the user would believe that the
  // password and the messages travel encrypted.
  const std::size_t sep = server.find("://");
  // An address without a scheme counts as a plain connection, so "host:8883" with --cafile is
  // refused.
  if (sep == std::string::npos || !mqtt::IsTlsScheme(std::string_view(server).substr(0, sep))) {
    return support::Error::Format(
        "--{} is for TLS, but the broker address {:?} does not use it (ssl://, tls://, mqtts://, "
        "mqtt+ssl://, tcps:// or wss://): the connection would not be encrypted",
        first_given, mqtt::RedactAddress(server));
  }
  if (!tls.cert_file.empty() && tls.key_file.empty()) {
    return support::Error::New("--cert needs --key, the private key of the certificate");
  }
  if (tls.cert_file.empty() && !tls.key_file.empty()) {
    return support::Error::New("--key needs --cert, the certificate the key belongs to");
  }
  // Read below and again by the client: opening a named pipe would hang the program there.
  for (const TlsPathOption& o : kTlsPathOptions) {
    if (o.file == mqtt::TlsFile::kCaPath || (tls.*o.path).empty()) continue;
    if (support::Error err = CheckInputFile(tls.*o.path)) {
      return err.Wrap(fmt::format("--{} {:?}", o.name, tls.*o.path));
    }
  }
  if (const auto problem = mqtt::CheckTlsSettings(tls)) {
    // A mismatch concerns two files, so the message names both instead of the single one in
    // problem->file.
    if (problem->error.Is(mqtt::ErrKeyMismatch)) {
      return support::Error::Format("--key {:?} does not belong to the certificate of --cert {:?}",
                                    tls.key_file, tls.cert_file);
    }
    const TlsPathOption& o = OptionFor(problem->file);
    return problem->error.Wrap(fmt::format("--{} {:?}", o.name, tls.*o.path));
  }
  return tls;
}

}  // namespace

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
    // Tests whether the option was given, not whether it holds text, so even an empty --password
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
    // A password from a file cannot fail here, since ReadPasswordFile keeps to the same limit; an
    // error naming --password therefore means the option itself.
    if (value.size() > kMaxCredentialLength) {
      return support::Error::Format("--{} is {} bytes long, more than the {} bytes MQTT allows",
                                    name, value.size(), kMaxCredentialLength);
    }
  }
  // An id given on the command line is used as it is, even when empty; only the default one
  // gets a suffix, so that two runs do not take over each other's broker session.
  if (!ctx.IsSet("id")) {
    const std::string suffix = genId();
    // genId returns an empty text when the random source fails; the default id is then used bare,
    // without a trailing dash.
    if (!suffix.empty()) {
      s.client_id += '-';
      s.client_id += suffix;
    }
  }
  s.clean = ctx.Bool("clean");
  if (ctx.IsSet("max-message-size")) {
    const std::string text = ctx.String("max-message-size");
    auto size = support::ParseByteSize(text);
    if (!size) return size.error().Wrap("--max-message-size");
    // The limit itself is accepted: 268435455 passes and 268435456 does not.
    if (*size > kMaxMessageSize) {
      return support::Error::Format(
          "--max-message-size {:?}: more than the {} bytes an MQTT message can hold", text,
          kMaxMessageSize);
    }
    s.max_message_size = *size;
  }
  // Needs the finished s.server, so it must come after BrokerServer. The will and
  // keep_unacknowledged are not set from options here and keep their defaults.
  auto tls = TlsSettingsFrom(ctx, s.server);
  if (!tls) return tls.error();
  s.tls = std::move(*tls);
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

support::Result<PublishSettings> PublishSettingsFrom(const cli::CliContext& ctx) {
  PublishSettings s;
  s.sensors = ctx.StringSlice("sensor");
  s.all = ctx.Bool("all");
  s.topic_template = ctx.String("topic-template");
  s.value_template = ctx.String("value-template");
  const int verbosity = VerbosityFrom(ctx);
  // One --verbose turns on the echo below, a second one the templates as well.
  s.show_templates = verbosity > 1;
  s.acquire.value_as_json = ctx.Bool("value-as-json");
  s.acquire.msg_per_channel = ctx.Bool("msg-per-channel");
  s.acquire.echo = verbosity > 0;
  s.acquire.output = OutputStyleFrom(ctx);
  // With neither option given, values are treated as JSON. A template of the user's own may
  // produce other text, so it leaves the choice to the flag, and a flag that was given stays as
  // OutputStyleFrom read it.
  if (!ctx.IsSet("value-template") && !ctx.IsSet("treat-value-as-json")) {
    s.acquire.output.treat_value_as_json = true;
  }
  s.announce.status_topic = ctx.String("status-topic");
  s.announce.ha_discovery = ctx.Bool("ha-discovery");
  s.announce.ha_prefix = ctx.String("ha-prefix");
  if (ctx.IsSet("qos")) {
    const std::string text = ctx.String("qos");
    if (text != "0" && text != "1") return support::Error::Format("--qos {:?}: not 0 or 1", text);
    s.delivery.qos = text == "1" ? 1 : 0;
  }
  s.delivery.queue_dir = ctx.String("queue");
  // An empty directory means no queue in the checks below, so without this error the readings
  // would silently go unqueued.
  if (ctx.IsSet("queue") && s.delivery.queue_dir.empty()) {
    return support::Error::New("--queue: the directory is empty");
  }
  if (!s.delivery.queue_dir.empty()) {
    // Only a QoS 0 the user asked for is an error; when --qos is absent, the queue raises it to 1.
    if (ctx.IsSet("qos") && s.delivery.qos == 0) {
      return support::Error::New("--queue needs --qos 1: readings at QoS 0 are never acknowledged");
    }
    s.delivery.qos = 1;
  }
  if (ctx.IsSet("queue-size")) {
    const std::string text = ctx.String("queue-size");
    // Relies on queue_dir having been filled in above, and comes before the parsing, so a size
    // without a queue is reported as that even when the size is malformed too.
    if (s.delivery.queue_dir.empty()) return support::Error::New("--queue-size needs --queue");
    auto size = support::ParseByteSize(text);
    if (!size) return size.error().Wrap("--queue-size");
    if (*size == 0) return support::Error::Format("--queue-size {:?}: not above 0", text);
    s.delivery.queue_size = *size;
  }
  return s;
}

support::Result<SubscribeSettings> SubscribeSettingsFrom(const cli::CliContext& ctx) {
  SubscribeSettings s;
  s.topics = ctx.StringSlice("topic");
  for (const std::string& t : s.topics) {
    // The first invalid filter ends the command before it starts.
    if (support::Error bad = mqtt::ValidateSharedFilter(t)) return bad.Wrap("--topic");
  }
  s.value_only = ctx.Bool("value-only");
  s.output = OutputStyleFrom(ctx);
  if (ctx.IsSet("count")) {
    const std::string text = ctx.String("count");
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, s.count);
    // from_chars stops at the first character that is not part of the number: "12x" gives 12 with
    // stop at the "x", short of the end, and is refused. A number too large for the field sets ec,
    // and an empty text does as well.
    if (ec != std::errc() || stop != end || s.count == 0) {
      return support::Error::Format("--count {:?}: not a whole number above 0", text);
    }
  }
  if (ctx.IsSet("timeout")) {
    const std::string text = ctx.String("timeout");
    auto d = support::ParseDuration(text);
    if (!d) return d.error().Wrap("--timeout");
    // Zero is refused along with negative durations; leaving the option out keeps the default of
    // the settings.
    if (d->count() <= 0) return support::Error::Format("--timeout {:?}: not above 0", text);
    s.timeout = *d;
  }
  // Read without asking IsSet, unlike in PublishSettingsFrom, so the option's own default passes
  // through the same check and must be 0, 1 or 2.
  const std::string qos = ctx.String("qos");
  if (qos != "0" && qos != "1" && qos != "2") {
    return support::Error::Format("--qos {:?}: not 0, 1 or 2", qos);
  }
  // The check above leaves exactly one digit, so the subtraction gives its value: "2" becomes 2.
  s.qos = static_cast<std::uint8_t>(qos[0] - '0');
  return s;
}

// Takes only the colour from the output style; --pretty, --json and --treat-value-as-json do not
// reach these settings.
WatchSettings WatchSettingsFrom(const cli::CliContext& ctx) {
  WatchSettings s;
  s.topics = ctx.StringSlice("topic");
  s.color = OutputStyleFrom(ctx).color;
  return s;
}

}  // namespace app
