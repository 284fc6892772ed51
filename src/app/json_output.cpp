/*
 * Passes the two display flags to the formatter, --no-color negated, then trims the text it
 * returns.
 */
#include "app/json_output.hpp"

#include "support/json_format.hpp"

namespace app {

std::string formatJsonAsString(const CliContext& ctx, std::string_view data) {
  std::string s = support::FormatJson(ctx.Bool("pretty"), !ctx.Bool("no-color"), data);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace app
