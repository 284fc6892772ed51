#pragma once

// What an application built on this framework declares: its global options, its commands with
// their options and actions, and a hook that runs before the command.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace cli {

class CliContext;

// How an option takes its value.
enum class OptionKind {
  kSwitch,    // no value; on when given, and counts how often it was given (-vv counts 2)
  kText,      // one value; the last one given wins
  kTextList,  // may be given several times; each value is split at commas and each piece is
              // trimmed; the first value given replaces the default list
};

// What the help line of an option shows after its usage text.
enum class DefaultShown {
  kValue,  // " (default: <value>)", nothing when the value is empty
  kText,   // " (default: <default_text>)"
  kNone,   // nothing
};

// Runs after the options of its command were parsed and checked, before the command's action,
// when the option was given. An error stops the command and goes to the exit reporting.
using OptionAction = std::function<support::Error(CliContext&)>;

// One option of the application or of a command.
struct OptionDef {
  std::string name;   // long name, used with -- or - ("--broker", "-broker")
  std::string alias;  // one-letter short name, or empty
  OptionKind kind = OptionKind::kSwitch;
  std::vector<std::string> default_value;  // text: one entry; list: its entries; switch: none
  DefaultShown shown = DefaultShown::kValue;
  std::string default_text;  // for DefaultShown::kText
  std::string usage;
  bool required = false;  // the parser insists that it is given on the command line
  bool secret = false;    // its value is wiped from the process's argument memory after parsing
  // For a value that is secret only in part (a password inside an address): where that part
  // lies in `value`, as offset and length, or nullopt when it has none. Wiped like `secret`.
  std::function<std::optional<std::pair<std::size_t, std::size_t>>(std::string_view value)>
      secret_part;
  bool hidden = false;    // left out of help and completion
  OptionAction action;    // may be empty
};

using Action = std::function<support::Error(CliContext&)>;

struct CommandDef {
  std::string name;
  std::string usage;
  std::vector<OptionDef> options;
  Action action;
};

struct AppDef {
  std::string name;
  std::string usage;  // the one-line description shown after the name
  std::string version;
  std::string copyright;
  std::vector<OptionDef> options;
  std::vector<CommandDef> commands;
  // Runs after the global options were read, before the command (not for help, version or
  // completion).
  std::function<void(CliContext&)> before;
};

}  // namespace cli
