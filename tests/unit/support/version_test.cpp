/*
 * Checks how GenVersionString puts a version line together from a default version, a tag
 * description, build settings and a build time. The tests vary one or two of these inputs and
 * leave the others empty or null, which drops their part from the text; the last test supplies all
 * of them to fix the order. Because the date is shown in local time, tests with a date hold a
 * LocalZone while they run.
 */
#include "support/version.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace support {
namespace {

// Runs a test in a chosen local time zone and restores the previous one afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library takes over the changed TZ here. The setting belongs to the whole process, so
    // tests that depend on the zone must not run in parallel threads.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means that TZ was not set, which is not the same as set to an empty text, so the
  // destructor removes the variable in that case.
  std::optional<std::string> old_;
};

BuildInfo Info(std::vector<std::pair<std::string, std::string>> settings) {
  return BuildInfo{"gcc 12.2.0", std::move(settings)};
}

// The version is taken from the v up to the first dash, and the count behind it is added with a
// dot: v1.2-5-g1a2b3c4 gives v1.2.5. Text around the match is dropped, and an empty description
// falls back to the first argument.
TEST(GenVersionString, TagDescription) {
  const struct {
    const char* tag;
    const char* want;
  } rows[] = {
      {"", "v1.0"},
      {"cmd/zarn-mqtt/v1.0-0-g1a2b3c4", "v1.0"},
      {"cmd/zarn-mqtt/v1.2-5-g1a2b3c4", "v1.2.5"},
      {"v2.3.4-12-gdeadbee", "v2.3.4.12"},
      {"v1.2-00-gabc", "v1.2.00"},  // only a count of exactly "0" adds nothing
      {"1a2b3c4", "1a2b3c4"},       // no match: the description itself
      {"v1x5-0-gab", "v1x5"},       // the dot of the pattern matches any character
      {"release v3.1-2-gabc and more", "v3.1.2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tag);
    const VersionString v = GenVersionString("v1.0", r.tag, "", nullptr);
    EXPECT_EQ(v.text, r.want);
    EXPECT_FALSE(v.build_time.has_value());
  }
}

// The revision is cut to 7 characters. It counts as modified unless vcs.modified says false, so a
// missing setting gives -dirty as well. Without a revision the toolchain is still shown.
TEST(GenVersionString, RevisionAndToolchain) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    const char* want;
  } rows[] = {
      {"clean", {{"vcs.revision", rev}, {"vcs.modified", "false"}}, "v1.0 (0123456) (gcc 12.2.0)"},
      {"modified",
       {{"vcs.revision", rev}, {"vcs.modified", "true"}},
       "v1.0 (0123456-dirty) (gcc 12.2.0)"},
      {"modified unknown", {{"vcs.revision", rev}}, "v1.0 (0123456-dirty) (gcc 12.2.0)"},
      {"last one counts",
       {{"vcs.modified", "true"},
        {"vcs.revision", "ffffffffff"},
        {"vcs.revision", rev},
        {"vcs.modified", "false"}},
       "v1.0 (0123456) (gcc 12.2.0)"},
      {"no revision", {{"vcs.modified", "false"}}, "v1.0 (gcc 12.2.0)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const BuildInfo info = Info(r.settings);
    EXPECT_EQ(GenVersionString("v1.0", "", "", &info).text, r.want);
  }
}

// In a TZ value the sign is reversed: XYZ-2 lies two hours east of UTC, so 06:01:55Z is shown as
// 08:01:55. A day below 10 is padded with a blank.
TEST(GenVersionString, BuildTimeInTheLocalZone) {
  const struct {
    const char* zone;
    const char* time;
    const char* want;
  } rows[] = {
      {"UTC0", "2024-03-19T06:01:55+00:00", "v1.0 (Tue Mar 19 06:01:55 UTC 2024)"},
      {"UTC0", "2024-03-19T07:01:55+01:00", "v1.0 (Tue Mar 19 06:01:55 UTC 2024)"},
      {"UTC0", "2024-03-05T06:01:55.25Z", "v1.0 (Tue Mar  5 06:01:55 UTC 2024)"},
      {"XYZ-2", "2024-03-19T06:01:55Z", "v1.0 (Tue Mar 19 08:01:55 XYZ 2024)"},
      {"UTC0", "2024-03-19 06:01:55Z", "v1.0"},  // not RFC 3339: no date, no error
      {"UTC0", "2024-02-30T06:01:55Z", "v1.0"},
      {"UTC0", "2024-03-19T24:00:00Z", "v1.0"},
      {"UTC0", "2024-03-19T06:01:55", "v1.0"},
      {"UTC0", "2024-03-19T06:01:55+0100", "v1.0"},
      {"UTC0", "2024-03-19t06:01:55z", "v1.0"},  // the strict syntax: upper-case letters only
      {"UTC0", "2300-01-01T00:00:00Z", "v1.0"},  // beyond what the clock holds
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.time);
    // Lives for one row, so the old zone is back before the next row sets its own.
    LocalZone zone(r.zone);
    const VersionString v = GenVersionString("v1.0", "", r.time, nullptr);
    EXPECT_EQ(v.text, r.want);
    EXPECT_EQ(v.build_time.has_value(), std::string(r.want) != "v1.0");
  }
}

TEST(GenVersionString, EveryPartInOrder) {
  LocalZone zone("UTC0");
  const BuildInfo info = Info({{"vcs.revision", "abcdef0123456789"}, {"vcs.modified", "true"}});
  const VersionString v =
      GenVersionString("v1.0", "cmd/zarn-mqtt/v1.0-0-gabcdef0", "2024-03-19T06:01:55+00:00", &info);
  EXPECT_EQ(v.text, "v1.0 (abcdef0-dirty) (gcc 12.2.0) (Tue Mar 19 06:01:55 UTC 2024)");
  ASSERT_TRUE(v.build_time.has_value());
  // build_time is the instant itself and does not depend on the zone used for the text.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*v.build_time), 1710828115);
}

}  // namespace
}  // namespace support
