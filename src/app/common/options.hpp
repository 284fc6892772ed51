#pragma once

// The typed settings the two commands run with, built once from the parsed command line where
// a command starts. Nothing below the actions reads an option by its name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/broker_settings.hpp"
#include "cli/context.hpp"
#include "mqtt/packet.hpp"
#include "support/duration.hpp"
#include "support/error.hpp"

namespace app {

// How messages and JSON go to standard output (global options).
struct OutputStyle {
  bool pretty = false;               // --pretty
  bool color = true;                 // no --no-color
  bool json = false;                 // --json
  bool treat_value_as_json = false;  // --treat-value-as-json
};

// What the acquisition loop of every sensor does with a reading.
struct AcquireSettings {
  bool value_as_json = false;    // --value-as-json: the record's JSON instead of the template
  bool msg_per_channel = false;  // --msg-per-channel
  bool echo = false;             // -v: each message is also written to standard output
  OutputStyle output;            // the form of that echo
  // The largest payload a value template may make; tests make it small.
  std::size_t max_payload = mqtt::kMaxRemainingLength;
};

// What publish tells the broker beyond the readings; everything off by default.
struct AnnounceSettings {
  std::string status_topic;     // --status-topic: availability of the program and its sensors
  bool ha_discovery = false;    // --ha-discovery
  std::string ha_prefix;        // --ha-prefix
  std::string program_version;  // the program's version, which discovery names as the sender
};

// How publish delivers its readings; by default at QoS 0, keeping nothing for later.
struct DeliveryOptions {
  std::uint8_t qos = 0;    // --qos; --queue makes it 1
  std::string queue_dir;   // --queue: where what waits survives the program; empty for none
  std::uint64_t queue_size = 64'000'000;  // --queue-size
};

struct PublishSettings {
  std::vector<std::string> sensors;  // --sensor, as given
  bool all = false;                  // --all
  std::string topic_template;
  std::string value_template;
  bool show_templates = false;  // -vv: the templates are written to standard error at start
  AcquireSettings acquire;
  AnnounceSettings announce;
  DeliveryOptions delivery;
};

struct SubscribeSettings {
  std::vector<std::string> topics;  // --topic
  bool value_only = false;          // --value-only
  OutputStyle output;
  std::uint64_t count = 0;                   // --count: end after this many messages; 0: never
  std::optional<support::Duration> timeout;  // --timeout: end this long after the start
  std::uint8_t qos = 0;                      // --qos: of every subscription
};

struct WatchSettings {
  std::vector<std::string> topics;  // --topic
  bool color = true;                // no --no-color
};

// How often --verbose was given.
int VerbosityFrom(const cli::CliContext& ctx);

// The broker settings from the global options. Errors: "required flag \"broker\" not set" when
// `broker` is empty, the address errors of BrokerServer, and an id, user name or password
// longer than kMaxCredentialLength. With --password-file the password comes from that file
// (ReadPasswordFile and its errors); it excludes --password. The TLS options (--cafile,
// --capath, --cert, --key, --insecure) need a broker address with a TLS scheme, --cert and --key
// need each other, and their files are read here, so that each of their problems is an error
// naming the option and the file (see mqtt::CheckTlsSettings) before any connection is tried.
// --max-message-size must be a size (support::ParseByteSize) of at most kMaxMessageSize.
support::Result<BrokerSettings> BrokerSettingsFrom(const cli::CliContext& ctx);

OutputStyle OutputStyleFrom(const cli::CliContext& ctx);

// The publish settings. Without a value template of their own users get the default one,
// which makes JSON: its echo is then treated as JSON.
support::Result<PublishSettings> PublishSettingsFrom(const cli::CliContext& ctx);

// The subscribe settings. Errors: a --count that is not a whole number above 0, a --timeout
// that is not a duration (ParseDuration's errors) or not above 0, a --qos other than 0, 1 or 2,
// each naming the option, and a malformed shared subscription among the --topic filters
// (mqtt::ValidateSharedFilter), which no message could ever match.
support::Result<SubscribeSettings> SubscribeSettingsFrom(const cli::CliContext& ctx);

// The watch settings.
WatchSettings WatchSettingsFrom(const cli::CliContext& ctx);

}  // namespace app
