/*
 * Turns a size text into a byte count by reading the leading digits, lowercasing what follows and
 * looking that up in a table of factors.
 */
#include "support/byte_size.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace support {

namespace {

struct Unit {
  std::string_view name;  // in lower case
  std::uint64_t factor;
};
// The empty name is what a plain number matches. The products are computed as int: 1024 * 1024 *
// 1024 still fits, but a larger unit would need a wider literal.
constexpr std::array<Unit, 8> kUnits{{
    {"", 1},
    {"b", 1},
    {"kb", 1000},
    {"mb", 1000 * 1000},
    {"gb", 1000 * 1000 * 1000},
    {"kib", 1024},
    {"mib", 1024 * 1024},
    {"gib", 1024 * 1024 * 1024},
}};

}  // namespace

Result<std::uint64_t> ParseByteSize(std::string_view s) {
  std::uint64_t n = 0;
  const auto [stop, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec == std::errc::result_out_of_range) return Error::Format("size {:?} is too large", s);
  if (ec != std::errc() || stop == s.data()) return Error::Format("invalid size {:?}", s);
  const std::string_view unit = s.substr(static_cast<std::size_t>(stop - s.data()));
  std::string lower;
  for (const char c : unit) {
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const Unit& u : kUnits) {
    if (lower != u.name) continue;
    // Divides rather than multiplies, so the test itself cannot wrap: 18446744073GB passes,
    // 18446744074GB is refused.
    if (n > std::numeric_limits<std::uint64_t>::max() / u.factor) {
      return Error::Format("size {:?} is too large", s);
    }
    return n * u.factor;
  }
  return Error::Format("unknown unit {:?} in size {:?}", unit, s);
}

}  // namespace support
