#pragma once

// What a command sees of the command line: the parsed option values, looked up by long name,
// and the cancellable context that the first stop signal (SIGINT, SIGTERM, SIGHUP) cancels.
// Commands read the options once, where they start, into typed settings of their own; nothing
// below them holds a CliContext.
//
// Threads: the parser fills the values on the main thread; a CliContext is read on that thread
// only, during the before-hook and the actions.

#include <string>
#include <string_view>
#include <vector>

#include "cli/values.hpp"
#include "support/error.hpp"
#include "support/sync.hpp"

namespace cli {

// Reading a name that no option set of the context defines is a mistake in the program: a
// misspelt name would read as an option not given, and the feature behind it would silently
// stay off. Such a read calls the handler below with the command's name (empty in the global
// context) and the name read, and then answers as for an option not given (false, empty text,
// an empty list, a count of 0).
using UndefinedOptionHandler = void (*)(std::string_view command, std::string_view name);

// Sets the handler for reads of undefined names and returns the one it replaces; null restores
// the default, which writes both names to standard error and aborts in builds with assertions
// (without NDEBUG) and does nothing in release builds. Unit tests set one that fails the test,
// whatever the build. Set it on the main thread while no command line is being parsed.
UndefinedOptionHandler SetUndefinedOptionHandler(UndefinedOptionHandler handler);

// The parsing context handed to option actions and command actions. For a command, lookups
// try the command's options first and then the global ones, so a command's context answers for
// every option; a name that neither defines goes to the UndefinedOptionHandler.
class CliContext {
 public:
  CliContext(const OptionValues* own, const OptionValues* global, support::Context* ctx,
             std::string command);

  // Whether the switch `name` is on.
  bool Bool(std::string_view name) const;
  // The text value of `name` (a list gives its first entry).
  std::string String(std::string_view name) const;
  // The entries of the list `name` (a text option gives its one value).
  std::vector<std::string> StringSlice(std::string_view name) const;
  // How many times `name` was given on the command line (-vv counts 2).
  int Count(std::string_view name) const;
  // Whether `name` was given on the command line.
  bool IsSet(std::string_view name) const;

  // The cancellable context; cancelled by the first stop signal.
  support::Context& Ctx() const { return *ctx_; }

  // The name of the command being run; empty in the global context.
  const std::string& Command() const { return command_; }

 private:
  const OptionValues::Entry* Lookup(std::string_view name) const;

  const OptionValues* own_;
  const OptionValues* global_;  // null in the global context
  support::Context* ctx_;
  std::string command_;
};

// An error that ends the program with its own exit status instead of the usual reporting:
// its message and a line break go to standard error and the process ends with `status`
// (1, 2 or 3; other values are reported as 1).
support::Error ExitError(std::string message, int status);
// The exit status an error carries, or 0 when it carries none.
int ExitStatusOf(const support::Error& err);

}  // namespace cli
