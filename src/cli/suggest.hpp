#pragma once

// Suggestions for mistyped option and command names.

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Similarity of two names from 0 (nothing in common) to 1 (equal): the Jaro-Winkler measure,
// used to suggest a close name for a mistyped one.
double JaroWinkler(std::string_view a, std::string_view b);

// The closest of `names` to `typed` when it is close enough, else empty. One-letter names are
// compared only with one-letter names, where a similarity means nothing.
std::string ClosestName(std::string_view typed, const std::vector<std::string>& names);

}  // namespace cli
