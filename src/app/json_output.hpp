#pragma once

#include <string>
#include <string_view>

#include "app/cli_context.hpp"

namespace app {

// `data` formatted for standard output as the global options --pretty and --no-color ask (see
// support::FormatJson), with every trailing line feed removed; callers add exactly one. Safe to
// call from any thread once parsing is done.
std::string formatJsonAsString(const CliContext& ctx, std::string_view data);

}  // namespace app
