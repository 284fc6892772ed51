#pragma once

// The build texts of the program, made when it is built (empty when unknown).

#include "support/version.hpp"

namespace app {

// The base version, refined at start-up by GenVersionString.
inline constexpr const char* kAppVersion = "v1.0";
// `git describe --tags --long` of the source tree, or empty.
extern const char* const kGitVersion;
// The build time in RFC 3339, or empty.
extern const char* const kBuildTime;
// The full source revision, or empty when the tree is no checkout.
extern const char* const kVcsRevision;
// "true" when the checkout had changes, "false" when not, empty when unknown.
extern const char* const kVcsModified;

// The compiler's version text and the revision settings, for GenVersionString.
support::BuildInfo ProgramBuildInfo();

}  // namespace app
