#pragma once

// Sizes in bytes as users write them on the command line: "1000", "512KB", "10MB", "1GiB".

#include <cstdint>
#include <string_view>

#include "support/error.hpp"

namespace support {

// Reads a whole number with an optional unit: B, KB, MB, GB (powers of 1000) or KiB, MiB, GiB
// (powers of 1024), in any case, with no space before it. Errors: `invalid size "<s>"` for
// anything that is not a number followed by a unit, `unknown unit "<u>" in size "<s>"`, and
// `size "<s>" is too large` beyond 64 bits.
Result<std::uint64_t> ParseByteSize(std::string_view s);

}  // namespace support
