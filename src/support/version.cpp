#include "support/version.hpp"

#include <cstdint>
#include <ctime>
#include <regex>
#include <string>

#include "support/rfc3339.hpp"

namespace support {
namespace {

// The build time as a clock reading; empty when `text` is not a strict RFC 3339 date-time or the
// instant lies outside what the clock can hold (about the years 1678 to 2261).
std::optional<std::chrono::system_clock::time_point> BuildTime(std::string_view text) {
  using namespace std::chrono;
  const std::optional<Rfc3339Time> t = ParseRfc3339(text, Rfc3339Syntax::kStrict);
  if (!t) return std::nullopt;
  constexpr std::int64_t kMaxSeconds =
      duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (t->unix_seconds > kMaxSeconds || t->unix_seconds < -kMaxSeconds) return std::nullopt;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(t->unix_seconds) + nanoseconds(t->nanos)));
}

}  // namespace

std::string FormatUnixDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Z %Y", &tm);
  return std::string(buf, n);
}

VersionString GenVersionString(std::string_view version, std::string_view tag,
                               std::string_view build_time, const BuildInfo* info) {
  VersionString out;
  out.text = std::string(version);
  if (!tag.empty()) {
    // Not anchored, and "." stands for any character, as in the tags the release process makes.
    static const std::regex kTag("v([0-9]+(.[0-9]+)*)-([0-9]+)-g([0-9a-f]+)");
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(tag.begin(), tag.end(), m, kTag)) {
      out.text = 'v' + m[1].str();
      if (m[3].str() != "0") out.text += '.' + m[3].str();
    } else {
      out.text = std::string(tag);
    }
  }
  out.build_time = BuildTime(build_time);
  if (info != nullptr) {
    std::string revision, modified;
    bool have_modified = false;
    for (const auto& [k, v] : info->settings) {
      if (k == "vcs.revision") revision = v;
      if (k == "vcs.modified") {
        modified = v;
        have_modified = true;
      }
    }
    if (!revision.empty()) {
      const std::string shortrev = revision.substr(0, 7);
      if (have_modified && modified == "false") {
        out.text += " (" + shortrev + ")";
      } else {
        out.text += " (" + shortrev + "-dirty)";
      }
    }
    out.text += " (" + info->toolchain + ")";
  }
  if (out.build_time) out.text += " (" + FormatUnixDate(*out.build_time) + ")";
  return out;
}

}  // namespace support
