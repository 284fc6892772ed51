#include "support/version.hpp"

#include <ctime>
#include <regex>
#include <string>

namespace support {
namespace {

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::int64_t ns = 0;
    std::int64_t scale = 100000000;
    const std::size_t start = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      ns += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return std::nullopt;
    frac = nanoseconds(ns);
  }
  seconds offset{0};
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (i + 6 != s.size() || !Digits(s, i + 1, 2, oh) || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
    i = s.size();
  } else {
    return std::nullopt;  // the zone is not optional
  }
  if (i != s.size()) return std::nullopt;
  const sys_days days{ymd};
  return system_clock::time_point(duration_cast<system_clock::duration>(
      days.time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) - offset + frac));
}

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
  out.build_time = ParseRfc3339(build_time);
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
