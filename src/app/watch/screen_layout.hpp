#pragma once

// The lines of the watch view for a given width: one block per sensor (a header, then a row
// per channel), then the latest payload of each topic whose messages are not readings. Pure:
// the terminal side only draws these lines.

#include <string>
#include <string_view>
#include <vector>

#include "app/watch/sensor_board.hpp"

namespace app::watch {

enum class LineKind { kSensor, kStaleSensor, kColumns, kChannel, kOtherTitle, kOther, kBlank };

struct ViewLine {
  LineKind kind = LineKind::kBlank;
  std::string text;  // UTF-8, no control characters, at most the width in characters
};

// The narrowest layout; a narrower terminal gets the lines cut.
inline constexpr std::size_t kMinWidth = 40;

// The titles above the channel rows' columns.
std::string ColumnTitles(std::size_t width);

std::vector<ViewLine> LayOut(const SensorBoard& board, TimePoint now, std::size_t width);

// `s` made safe for one line of the view: every control character (also tab and line feed)
// escaped, as the subscribe command shows them.
std::string OneLine(std::string_view s);

// The first `columns` characters of UTF-8 text `s` (one column per character).
std::string FitColumns(std::string_view s, std::size_t columns);

// A duration as the view shows ages and intervals: "250ms", "1.0s", "42s", "3m05s", "2h03m".
std::string ShortDuration(Duration d);

}  // namespace app::watch
