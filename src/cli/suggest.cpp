/*
 * Scores how alike two names are and picks the best match for a mistyped one. ClosestName scores
 * the candidates in order with JaroWinkler and returns the winner only when it reaches a fixed
 * threshold.
 */
#include "cli/suggest.hpp"

#include <algorithm>

namespace cli {

double JaroWinkler(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 1;
  const std::size_t window = std::max(a.size(), b.size()) / 2;
  // One-letter names give a window of 0, where the unsigned subtraction would wrap.
  const std::size_t reach = window > 0 ? window - 1 : 0;
  std::vector<bool> ma(a.size()), mb(b.size());
  double matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > reach ? i - reach : 0;
    const std::size_t hi = std::min(b.size(), i + reach + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!mb[j] && a[i] == b[j]) {
        ma[i] = mb[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0;
  double transpositions = 0;
  // Both sides hold equally many matched letters, so j stays in range. For abcd and acbd two
  // places differ, which counts as one transposition.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!ma[i]) continue;
    while (!mb[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = matches;
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                       (m - transpositions / 2) / m) /
                      3;
  if (jaro <= 0.7) return jaro;
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) {
    ++prefix;
  }
  // For topc and topic, 4 matches give (1 + 0.8 + 1) / 3 = 0.933, and the common prefix of 3 lifts
  // that to 0.953.
  return jaro + 0.1 * static_cast<double>(prefix) * (1 - jaro);
}

std::string ClosestName(std::string_view typed, const std::vector<std::string>& names) {
  // Below this the names share too little to be worth suggesting.
  constexpr double kCloseEnough = 0.6;
  double best = 0;
  std::string found;
  for (const std::string& n : names) {
    if ((typed.size() == 1) != (n.size() == 1)) continue;
    const double d = JaroWinkler(typed, n);
    // Strictly greater, so the earlier name wins a tie.
    if (d > best) {
      best = d;
      found = n;
    }
  }
  return best >= kCloseEnough ? found : std::string();
}

}  // namespace cli
