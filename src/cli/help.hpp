#pragma once

// The texts the parser prints: the application's and a command's help, usage errors with a
// suggestion, and bash completion candidates.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/definition.hpp"

namespace cli {

// The --help/-h option that the parser adds globally and to every command.
OptionDef HelpOption();

// The application's help: name, usage, version, commands, global options, copyright.
std::string AppHelpText(const AppDef& def);
// The help of `cmd`, a command of `def`.
std::string CommandHelpText(const AppDef& def, const CommandDef& cmd);

// Writes "Incorrect Usage: <message>", a suggestion when `undefined` (the name of an option that
// is not defined, or empty) is close to a name of `defs`, then `help`.
void PrintUsageError(std::FILE* out, std::string_view message, std::string_view undefined,
                     const std::vector<OptionDef>& defs, std::string_view help);

// Writes, one per line, the options of `defs` whose name starts with what was typed after the
// dashes of `last` and that `given` (the arguments before it) does not hold yet.
void PrintOptionCandidates(std::FILE* out, const std::vector<OptionDef>& defs,
                           std::string_view last, const std::vector<std::string>& given);

}  // namespace cli
