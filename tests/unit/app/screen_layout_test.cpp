/*
 * Fills a SensorBoard with two readings of one sensor and one message that is no record, then lays
 * it out at several widths and moments to check the kind and text of the lines. The moment passed
 * to LayOut is what turns the same board from fresh to stale. A second test pins the text of
 * durations.
 */
#include "app/watch/screen_layout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "watch_records.hpp"

namespace app::watch {
namespace {

using namespace std::chrono_literals;

using testing::Record;
using testing::t0;

TEST(LayOut, MarksStaleSensorsInTextAndEscapesOtherPayloads) {
  SensorBoard b;
  b.Take("VEQ-ZarnSensor/7", Record(7, "a", "21.5"), t0);
  b.Take("VEQ-ZarnSensor/7", Record(7, "b", "null"), t0 + 1s);
  b.Take("VEQ-ZarnSensor/x", "\x1b]0;owned\x07\ttab\nline", t0);
  for (const std::size_t width : {80U, 60U, 20U}) {
    SCOPED_TRACE(width);
    const std::vector<ViewLine> fresh = LayOut(b, t0 + 1s, width);
    ASSERT_GE(fresh.size(), 5U);
    EXPECT_EQ(fresh[0].kind, LineKind::kSensor);
    EXPECT_EQ(fresh[0].text.find("STALE"), std::string::npos);
    // Narrower than the layout: its lines are cut, never wrapped.
    if (width >= kMinWidth) {
      EXPECT_NE(fresh[1].text.find("NaN"), std::string::npos) << fresh[1].text;
    } else {
      EXPECT_LE(fresh[1].text.size(), width);
    }
    // Readings 1s apart, the last at t0 + 1s, go stale after t0 + 4s, so t0 + 10s is well past.
    const std::vector<ViewLine> stale = LayOut(b, t0 + 10s, width);
    EXPECT_EQ(stale[0].kind, LineKind::kStaleSensor);
    // The mark stands first, so it survives the cut to 20 columns.
    EXPECT_EQ(stale[0].text.substr(0, 1), "!");
    for (const ViewLine& l : fresh) {
      EXPECT_EQ(l.text.find_first_of("\x1b\x07\t\n"), std::string::npos) << l.text;
    }
  }
  const std::vector<ViewLine> wide = LayOut(b, t0 + 10s, 200);
  EXPECT_NE(wide[0].text.find("STALE"), std::string::npos) << wide[0].text;
  EXPECT_EQ(wide.back().kind, LineKind::kOther);
  EXPECT_EQ(wide.back().text, "  VEQ-ZarnSensor/x  \\x1b]0;owned\\x07\\ttab\\nline");
}

TEST(ShortDuration, Forms) {
  EXPECT_EQ(ShortDuration(250ms), "250ms");
  EXPECT_EQ(ShortDuration(1050ms), "1.0s");
  EXPECT_EQ(ShortDuration(42s), "42s");
  // 185s is 3 * 60 + 5; the smaller unit is padded to two digits.
  EXPECT_EQ(ShortDuration(185s), "3m05s");
  EXPECT_EQ(ShortDuration(7380s), "2h03m");
  EXPECT_EQ(ShortDuration(-1s), "0ms");
}

}  // namespace
}  // namespace app::watch
