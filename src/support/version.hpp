#pragma once

// The version text the program shows: the base version, refined by the tag description of the
// build, then the source revision, the toolchain and the build time when they are known.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// What the build records about itself.
struct BuildInfo {
  std::string toolchain;  // the compiler's version text
  // Key/value settings, among them "vcs.revision" (the full revision of the source tree) and
  // "vcs.modified" ("true" or "false"); for a key the last entry counts.
  std::vector<std::pair<std::string, std::string>> settings;
};

struct VersionString {
  std::string text;
  // The build time; empty when none was given or it was not an RFC 3339 date-time.
  std::optional<std::chrono::system_clock::time_point> build_time;
};

// The version text from `version` (such as "v1.0"), the tag description `tag` (such as
// "cmd/x/v1.2-5-g1a2b3c4", giving "v1.2.5"; may be empty), the RFC 3339 `build_time` (may be
// empty) and the build information `info` (may be null). The build time is shown in the local
// time zone, as in "Tue Mar 19 06:01:55 UTC 2024". Never fails.
VersionString GenVersionString(std::string_view version, std::string_view tag,
                               std::string_view build_time, const BuildInfo* info);

// `t` in the local time zone in the layout "Tue Mar 19 06:01:55 UTC 2024".
std::string FormatUnixDate(std::chrono::system_clock::time_point t);

}  // namespace support
