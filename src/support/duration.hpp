#pragma once

// Durations as texts, in the notation users write on the command line ("10s", "1m30s",
// "500ms", "-1.5h") and the one the program prints ("1h2m3.5s", "300ms", "1.5µs", "0s").

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

// Durations are signed 64-bit counts of nanoseconds.
using Duration = std::chrono::nanoseconds;

// The text of `d`: hours, minutes and seconds with a fraction ("1h0m0s", "2m0s", "1.3s") from
// one second on; below it one unit of ms, µs or ns with a fraction ("300ms", "1.5µs"); "0s" for
// zero; a leading "-" when negative. Trailing zeros of a fraction are left out.
std::string FormatDuration(Duration d);

// Reads a sequence of decimal numbers, each with an optional fraction and a unit (ns, us, µs,
// ms, s, m, h), with an optional leading sign, such as "-1.5h" or "1h30m"; a plain "0" (with or
// without a sign) is also accepted. Errors: `time: invalid duration "<s>"`,
// `time: missing unit in duration "<s>"`, `time: unknown unit "<u>" in duration "<s>"`; values
// beyond the range of Duration are invalid.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace support
