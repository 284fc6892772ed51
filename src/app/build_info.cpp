/*
 * Gathers the compiler's version text and, when a source revision is known, that revision with its
 * modified mark, so the mark is never listed without the revision it describes.
 */
#include "app/build_info.hpp"

#include <string>

namespace app {

support::BuildInfo ProgramBuildInfo() {
  support::BuildInfo info;
#if defined(__clang__)
  info.toolchain = "clang " __clang_version__;
#elif defined(__GNUC__)
  info.toolchain = "gcc " __VERSION__;
#else
  info.toolchain = "unknown compiler";
#endif
  while (!info.toolchain.empty() && info.toolchain.back() == ' ') info.toolchain.pop_back();
  if (*kVcsRevision != '\0') {
    info.settings.emplace_back("vcs.revision", kVcsRevision);
    if (*kVcsModified != '\0') info.settings.emplace_back("vcs.modified", kVcsModified);
  }
  return info;
}

}  // namespace app
