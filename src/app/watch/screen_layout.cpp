/*
 * Turns the state of a SensorBoard into lines of text cut to a given width. LayOut walks the
 * sensors and then the other topics, passing names, units and payloads through OneLine before it
 * measures them. Padding and cutting build on FitColumns, so widths count UTF-8 characters, not
 * bytes. ColumnTitles and LayOut share the column constants and WithRange and have to change
 * together, or the titles drift off their rows.
 */
#include "app/watch/screen_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/subscribe/shown_text.hpp"
#include "app/watch/sparkline.hpp"

namespace app::watch {

namespace {

// A UTF-8 continuation byte has the form 10xxxxxx; a byte of another form starts a character.
bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t Columns(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), StartsCharacter));
}

// Cutting comes first, so the text has at most `columns` characters and the unsigned subtraction
// cannot wrap.
std::string PadRight(std::string_view s, std::size_t columns) {
  std::string out = FitColumns(s, columns);
  out.append(columns - Columns(out), ' ');
  return out;
}

std::string PadLeft(std::string_view s, std::size_t columns) {
  std::string cut = FitColumns(s, columns);
  return std::string(columns - Columns(cut), ' ') + cut;
}

// Two decimals for ordinary sizes, three significant digits for large and tiny ones: 21.456 gives
// "21.46", 123456 gives "1.23e+05", 0.004 gives "0.004" where two decimals would show zero. Zero
// itself stays out of the tiny case and gives "0.00".
std::string Number(double v) {
  const double a = std::fabs(v);
  if (a >= 1e5 || (a < 0.01 && a != 0)) return fmt::format("{:.3g}", v);
  return fmt::format("{:.2f}", v);
}

std::string Reading(const std::optional<double>& v, const std::string& unit) {
  if (!v) return "NaN";
  return unit.empty() ? Number(*v) : Number(*v) + " " + unit;
}

std::string Optional(const std::optional<double>& v) { return v ? Number(*v) : "-"; }

// Left text, then right text at the right edge (the left one cut to make room).
std::string Spread(std::string_view left, std::string_view right, std::size_t width) {
  const std::size_t r = Columns(right);
  // With no column left for the left text, both are joined and cut at the end; past this test,
  // width - r - 1 is at least 1.
  if (r + 1 >= width) return FitColumns(std::string(left) + " " + std::string(right), width);
  return PadRight(left, width - r - 1) + " " + std::string(right);
}

}  // namespace

std::string OneLine(std::string_view s) {
  std::string shown;
  AppendTerminalText(shown, s);
  std::string out;
  out.reserve(shown.size());
  for (const char c : shown) {
    // A line feed or tab left in the text would break the row or its column count, so each becomes
    // two visible characters.
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FitColumns(std::string_view s, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!StartsCharacter(s[i])) continue;
    // The cut waits for the start of the next character, so the last one kept has all its bytes:
    // "°C" cut to one column gives the two bytes of "°".
    if (seen == columns) return std::string(s.substr(0, i));
    ++seen;
  }
  return std::string(s);
}

std::string ShortDuration(Duration d) {
  using std::chrono::duration_cast;
  const auto ms = duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return "0ms";
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Tenths are cut off, not rounded: 1990 ms gives "1.9s".
  if (ms < 10'000) return fmt::format("{}.{}s", ms / 1000, ms % 1000 / 100);
  const long long s = ms / 1000;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

namespace {

// Channel rows: name, latest value, minimum and maximum, then the sparkline in what is left;
// narrow screens leave minimum and maximum out first.
constexpr std::size_t kName = 16;
constexpr std::size_t kValue = 13;
constexpr std::size_t kMinMax = 9;

bool WithRange(std::size_t width) {
  // The sum is 63: 55 columns of fixed parts and 8 for the sparkline. A width of 62 drops minimum
  // and maximum, 63 keeps them.
  return std::max(width, kMinWidth) >= 3 + kName + 1 + kValue + 2 * (1 + kMinMax) + 2 + 8;
}

}  // namespace

std::string ColumnTitles(std::size_t width) {
  // Rows are built by appending: GCC 12 at -O3 on armhf takes "literal" + std::string&& for
  // an overlapping copy (-Wrestrict), a known false alarm.
  std::string row = "   ";
  row += PadRight("channel", kName);
  row += ' ';
  row += PadLeft("latest", kValue);
  if (WithRange(width)) {
    row += ' ';
    row += PadLeft("min", kMinMax);
    row += ' ';
    row += PadLeft("max", kMinMax);
  }
  row += "  recent";
  return FitColumns(row, width);
}

std::vector<ViewLine> LayOut(const SensorBoard& board, TimePoint now, std::size_t width) {
  const std::size_t w = std::max(width, kMinWidth);
  const bool with_range = WithRange(width);
  const std::size_t fixed = 3 + kName + 1 + kValue + (with_range ? 2 * (1 + kMinMax) : 0) + 2;
  // Cannot wrap: without the range, fixed is 35 and w at least 40; with it, fixed is 55 and w at
  // least 63. The sparkline gets 5 columns or more.
  const std::size_t spark = w - fixed;

  std::vector<ViewLine> lines;
  for (const auto& [serial, s] : board.Sensors()) {
    const bool stale = s.Stale(now);
    std::string right = ShortDuration(now - s.last) + " ago";
    right += s.interval ? ", every " + ShortDuration(*s.interval) : ", interval unknown";
    if (stale) right += "  STALE";
    const std::string left = fmt::format("{} {}  {}", stale ? '!' : ' ', serial, OneLine(s.name));
    lines.push_back(
        {stale ? LineKind::kStaleSensor : LineKind::kSensor, Spread(left, right, width)});
    for (const auto& [key, c] : s.channels) {
      std::string name = c.name.empty() ? fmt::format("channel {}", c.number) : OneLine(c.name);
      std::string row = "   ";
      row += PadRight(name, kName);
      row += ' ';
      row += PadLeft(Reading(c.latest, OneLine(c.unit)), kValue);
      if (with_range) {
        row += ' ';
        row += PadLeft(Optional(c.min), kMinMax);
        row += ' ';
        row += PadLeft(Optional(c.max), kMinMax);
      }
      row += "  ";
      row += SparkText(SparkLevels(c.recent, spark));
      // The row is built for w, which may exceed the real width, so it is cut here.
      lines.push_back({LineKind::kChannel, FitColumns(row, width)});
    }
    lines.push_back({LineKind::kBlank, ""});
  }
  if (!board.Others().empty()) {
    lines.push_back(
        {LineKind::kOtherTitle, FitColumns("Other messages (latest payload per topic)", width)});
    for (const auto& [topic, o] : board.Others()) {
      std::string row = "  " + OneLine(topic) + "  " + OneLine(o.payload);
      if (o.size > o.payload.size()) row += fmt::format(" … ({} bytes)", o.size);
      lines.push_back({LineKind::kOther, FitColumns(row, width)});
    }
  }
  return lines;
}

}  // namespace app::watch
