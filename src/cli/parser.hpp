#pragma once

// The command-line parser: an application with global options and commands, each command with
// its own options, in the style users of this kind of tool expect:
//
//   prog [global options] command [command options] [arguments...]
//
// Options are written --name, -name, --name=value or -name=value; a text option takes the next
// argument as its value when no "=" is given; "--" ends the options; a group of one-letter
// switches such as -vc reads as -v -c. Options stop at the first argument that is not one.
//
// The parser adds --help/-h (globally and to each command) and --version (globally), prints
// help, version, usage errors, suggestions for mistyped names, and bash completion candidates
// when the last argument is --generate-bash-completion.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.hpp"
#include "cli/definition.hpp"
#include "support/error.hpp"
#include "support/sync.hpp"

namespace cli {

// Where the parser writes: help, version, usage errors and completions go to `out`; the
// unknown-command message of ExitError goes nowhere, the caller reports it.
struct CliIo {
  std::FILE* out = stdout;
};

// A secret option value inside the argument vector: argument `index` (0 is the program name)
// from byte `offset`, `length` bytes long (npos: to its end).
struct SecretSpan {
  std::size_t index = 0;
  std::size_t offset = 0;
  std::size_t length = std::string::npos;
};

class Cli {
 public:
  explicit Cli(AppDef def);

  // Parses `args` (program name first) and runs what they ask for, on the calling thread. The
  // parsed values live for the call: the before-hook and the actions read them there and keep
  // only what they built from them. `on_parsed`, when set, is called exactly once, after every
  // option was read and before anything is printed or run, with the places of the secret option
  // values. Returns the error for the exit reporting; an error with an exit status
  // (ExitStatusOf) ends the program with it.
  support::Error Run(const std::vector<std::string>& args, support::Context& ctx, CliIo io,
                     const std::function<void(const std::vector<SecretSpan>&)>& on_parsed = {});

  std::string AppHelp() const;
  std::string CommandHelp(const CommandDef& cmd) const;
  const AppDef& Def() const { return def_; }

  // The parser's own option names.
  static constexpr std::string_view kCompletionFlag = "--generate-bash-completion";

 private:
  const CommandDef* FindCommand(std::string_view name) const;

  AppDef def_;
  std::vector<OptionDef> no_options_;
};

}  // namespace cli
