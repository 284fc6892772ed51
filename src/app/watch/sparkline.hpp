#pragma once

// The sparkline of a channel's recent values: each value as one of eight block heights
// (▁▂▃▄▅▆▇█), scaled between the least and the greatest of the values shown.

#include <deque>
#include <string>
#include <vector>

namespace app::watch {

// A value that is not a number has no level.
inline constexpr int kNoLevel = -1;

// The level (0..7) of each of the last `width` values (all of them when there are fewer):
// the least finite value is 0, the greatest 7, the others in between (rounded). A value that is
// not finite gets kNoLevel and takes no part in the scale; when every finite value is the same
// (a constant series, a single value) each gets the middle level 3.
std::vector<int> SparkLevels(const std::deque<double>& values, std::size_t width);

// The levels as UTF-8 block characters; kNoLevel as "·".
std::string SparkText(const std::vector<int>& levels);

}  // namespace app::watch
