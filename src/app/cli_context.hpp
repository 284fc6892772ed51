#pragma once

// What a command sees of the command line: the parsed option values, looked up by long name,
// the application metadata, and the cancellable context that the first SIGINT cancels.
//
// Threads: the front end fills a CliContext on the main thread while parsing. After that the
// only write is the one `Set` that the publish action makes before any worker exists; from then
// on every const member may be called from any thread at once (the per-hub workers and the
// broker client's message handler read options for every message).

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/sync.hpp"

namespace app {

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
  bool hidden = false;    // left out of help and completion
  OptionAction action;    // may be empty
};

// The values of one option set (the global one, or one command's), in definition order.
class OptionValues {
 public:
  explicit OptionValues(const std::vector<OptionDef>* defs);

  // The definition and state of `name` (long name or alias), or null when it is not defined.
  struct Entry {
    const OptionDef* def = nullptr;
    int count = 0;                   // how often it was given on the command line
    std::vector<std::string> value;  // text: one entry; list: the entries; switch: "true"/"false"
    bool list_replaced = false;      // a list's default was replaced by the first given value
  };
  Entry* Find(std::string_view name);
  const Entry* Find(std::string_view name) const;

  // Applies one value given on the command line; switches take "" (no value given) or a
  // boolean text. Returns the parser's message on a bad value.
  support::Error Apply(Entry& e, std::string_view value, bool has_value);

  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The application metadata: text key to any value. The broker client is stored under "mqtt"
// as a std::shared_ptr of its type.
using Metadata = std::map<std::string, std::any, std::less<>>;

// The parsing context handed to option actions and command actions. For a command, lookups
// try the command's options first and then the global ones, so a command's context answers for
// every option. Unknown names give false, empty text, an empty list and a count of 0.
class CliContext {
 public:
  CliContext(OptionValues* own, const OptionValues* global, Metadata* metadata,
             support::Context* ctx, std::string command);

  // Whether the switch `name` is on (given, or set with `Set`).
  bool Bool(std::string_view name) const;
  // The text value of `name` (a list gives its first entry).
  std::string String(std::string_view name) const;
  // The entries of the list `name` (a text option gives its one value).
  std::vector<std::string> StringSlice(std::string_view name) const;
  // How many times `name` was given on the command line (-vv counts 2).
  int Count(std::string_view name) const;
  // Whether `name` was given on the command line. `Set` counts as given.
  bool IsSet(std::string_view name) const;

  // Sets `name` as if it had been given with `value` (a switch takes "true" or "false").
  // Errors: "no such flag -<name>", or the parser's message for a bad value. Must only be called
  // before other threads read the options.
  support::Error Set(std::string_view name, std::string_view value);

  // The cancellable context; cancelled by the first SIGINT.
  support::Context& Ctx() const { return *ctx_; }
  // The application metadata, shared by the global and the command contexts.
  Metadata& Meta() const { return *metadata_; }
  // The metadata value under `key` when it holds a std::shared_ptr<T>; otherwise null.
  template <typename T>
  std::shared_ptr<T> MetaAs(std::string_view key) const {
    auto it = metadata_->find(key);
    if (it == metadata_->end()) return nullptr;
    const auto* p = std::any_cast<std::shared_ptr<T>>(&it->second);
    return p ? *p : nullptr;
  }

  // The name of the command being run; empty in the global context.
  const std::string& Command() const { return command_; }

 private:
  const OptionValues::Entry* Lookup(std::string_view name) const;

  OptionValues* own_;
  const OptionValues* global_;  // null in the global context
  Metadata* metadata_;
  support::Context* ctx_;
  std::string command_;
};

// An error that ends the program with its own exit status instead of the usual reporting:
// its message and a line break go to standard error and the process ends with `status`
// (1, 2 or 3; other values are reported as 1).
support::Error ExitError(std::string message, int status);
// The exit status an error carries, or 0 when it carries none.
int ExitStatusOf(const support::Error& err);

}  // namespace app
