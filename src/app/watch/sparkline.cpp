/*
 * Scales the newest values of a series to eight levels in two passes, one for the range and one
 * for the levels, then maps levels to characters.
 */
#include "app/watch/sparkline.hpp"

#include <algorithm>
#include <cmath>

namespace app::watch {

std::vector<int> SparkLevels(const std::deque<double>& values, std::size_t width) {
  const std::size_t n = std::min(width, values.size());
  const auto first = values.end() - static_cast<std::ptrdiff_t>(n);
  double lo = 0;
  double hi = 0;
  bool any = false;
  for (auto it = first; it != values.end(); ++it) {
    if (!std::isfinite(*it)) continue;
    // The first finite value replaces the initial zeros, which would otherwise pull the scale
    // toward 0.
    lo = any ? std::min(lo, *it) : *it;
    hi = any ? std::max(hi, *it) : *it;
    any = true;
  }
  std::vector<int> levels;
  levels.reserve(n);
  const double span = hi - lo;
  for (auto it = first; it != values.end(); ++it) {
    if (!std::isfinite(*it)) {
      levels.push_back(kNoLevel);
    } else if (!(span > 0) || !std::isfinite(span)) {
      // Also a range too wide for a double (from -max to max): no scale to draw on.
      levels.push_back(3);
    } else {
      // With 10, 15 and 20 shown, 15 gives 0.5 * 7 = 3.5, rounded to level 4.
      const double at = std::round((*it - lo) / span * 7.0);
      levels.push_back(std::clamp(static_cast<int>(at), 0, 7));
    }
  }
  return levels;
}

std::string SparkText(const std::vector<int>& levels) {
  static constexpr const char* kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  std::string out;
  // Each block character takes three bytes in UTF-8.
  out.reserve(levels.size() * 3);
  for (const int l : levels) out += l == kNoLevel ? "·" : kBlocks[std::clamp(l, 0, 7)];
  return out;
}

}  // namespace app::watch
