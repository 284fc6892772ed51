#pragma once

// The application as the command line presents it: its global options, its two commands with
// their options, and the verbosity hook.

#include <cstdio>
#include <string>

#include "cli/context.hpp"
#include "cli/definition.hpp"
#include "support/logger.hpp"

namespace app {

// The error the --help-template action ends the command with: its message is empty, and the
// exit reporting treats it as a normal end.
inline constexpr support::Sentinel kTemplateHelpShown{""};

// The whole application definition, showing `version`; the verbosity hook sets the level of
// `logger` and installs it behind the log facade.
cli::AppDef BuildAppDef(std::string version, support::Logger& logger);

// The before-hook: with --verbose given n >= 2 times, `logger` gets level n - 1 and becomes the
// log facade's logger; with fewer, nothing changes.
void VerbosityHook(const cli::CliContext& ctx, support::Logger& logger);

// Writes the outcome of a run to `err` and returns the exit status: a line break for a normal
// end, an interrupt or the template help; otherwise the error's message and a line break, with
// the status the error carries, or 1.
int ReportExit(const support::Error& error, std::FILE* err);

}  // namespace app
