/*
 * Builds a device with two described channels, fills a measurement from a reading with three
 * values and checks the JSON made of it, so one table of expected text covers both the filling and
 * the writing.
 */
#include "app/publish/measurement_fill.hpp"

#include <gtest/gtest.h>

namespace app {
namespace {

zarndevice::ZarnDevice Device() {
  zarndevice::ZarnDevice dev;
  dev.Serial = 700002;
  dev.Name = "T9";
  dev.NbChannels = 2;
  zarnbus::CapabilitiesClass2 c2;
  c2.NumberOfChannels = 2;
  zarnbus::CapabilitiesClass2Channel t;
  t.Name = "Temperature";
  t.Symbol = "T";
  // Split in two because a hex escape takes every hex digit after it: the C would become part of
  // the escape.
  t.Unit =
      "\xC2\xB0"
      "C";
  t.DisplayAccuracy.Fmt = "%0.3f";
  c2.Channels[0] = t;
  zarnbus::CapabilitiesClass2Channel h;
  h.Name = "Humidity";
  h.Unit = "%";
  c2.Channels[1] = h;
  zarnbus::CapabilitiesClass cap;
  cap.Class = 2;
  cap.Value = c2;
  dev.CapClass = cap;
  return dev;
}

TEST(FillMeas, FromDeviceAndReading) {
  const zarndevice::ZarnDevice dev = Device();
  record::jsonMeas m = NewMeas(dev);
  EXPECT_EQ(m.Serial, 700002u);
  EXPECT_EQ(m.Name, "T9");
  EXPECT_FALSE(m.Counter.has_value());

  zarnbus::ReadCurrentData rd;
  // Zero is a real counter value and must appear as "cnt":0, unlike the empty optional before a
  // reading.
  rd.Counter = 0;
  rd.Flags = 1;
  rd.Value = {23.78125f, 41.5f, 7.0f};  // one value more than the sensor describes
  const tmpl::Time stamp = tmpl::TimeUtc(1703246746, 300000000);
  fillMeas(m, dev, rd, stamp);
  // Set by hand, so that the nullptr check below proves a reset and not just a pointer that was
  // never set.
  m.Ch = &m.Values[0];
  fillMeas(m, dev, rd, stamp);  // a second cycle starts from an empty list and no channel
  EXPECT_EQ(m.Ch, nullptr);
  ASSERT_EQ(m.Values.size(), 3u);
  std::string json;
  record::AppendMeasJson(json, m);
  EXPECT_EQ(json,
            "{\"serial\":700002,\"name\":\"T9\",\"time\":\"2023-12-22T12:05:46.3Z\",\"cnt\":0,"
            "\"flags\":\"" +
                rd.FlagsStr() +
                "\",\"values\":[{\"channel\":1,\"name\":\"Temperature\",\"symbol\":\"T\",\"unit\":"
                "\"\xC2\xB0"
                "C\",\"value\":23.78125,\"fmt\":\"%0.3f\"},{\"channel\":2,\"name\":\"Humidity\","
                "\"unit\":\"%\","
                "\"value\":41.5},{\"channel\":3,\"value\":7}]}");
}

}  // namespace
}  // namespace app
