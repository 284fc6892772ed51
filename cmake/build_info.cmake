# Writes the build texts of the program (tag description, build time, source revision and
# whether the tree was modified) into OUT, a C++ source. Runs at every build, but rewrites OUT
# only when the source state changes, so that an unchanged tree links nothing anew; the build
# time is the time of that rewrite, or SOURCE_DATE_EPOCH for reproducible builds.
#
# Inputs: SRC (the source tree), OUT (the file to write).

set(git_version "")
set(revision "")
set(modified "")

find_program(GIT_EXE git)
if(GIT_EXE)
  execute_process(COMMAND ${GIT_EXE} -C ${SRC} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    get_filename_component(top_real "${top}" REALPATH)
    get_filename_component(src_real "${SRC}" REALPATH)
  endif()
  # Only the tree's own history counts: a tarball unpacked inside another checkout has none.
  if(rc EQUAL 0 AND top_real STREQUAL src_real)
    execute_process(COMMAND ${GIT_EXE} -C ${SRC} describe --tags --long
      OUTPUT_VARIABLE git_version RESULT_VARIABLE rc_describe
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT rc_describe EQUAL 0)
      set(git_version "")
    endif()
    execute_process(COMMAND ${GIT_EXE} -C ${SRC} rev-parse HEAD
      OUTPUT_VARIABLE revision RESULT_VARIABLE rc_rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc_rev EQUAL 0)
      execute_process(
        COMMAND ${GIT_EXE} --no-optional-locks -C ${SRC} status --porcelain --untracked-files=no
        OUTPUT_VARIABLE status RESULT_VARIABLE rc_status ERROR_QUIET)
      if(rc_status EQUAL 0 AND status STREQUAL "")
        set(modified "false")
      else()
        set(modified "true")
      endif()
    else()
      set(revision "")
    endif()
  endif()
endif()

set(key "// state: ${git_version}|${revision}|${modified}|$ENV{SOURCE_DATE_EPOCH}")
if(EXISTS "${OUT}")
  file(STRINGS "${OUT}" old_key LIMIT_COUNT 1)
  if(old_key STREQUAL key)
    return()
  endif()
endif()

# string(TIMESTAMP) follows SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUT}" "${key}
// Generated at build time; do not edit.
namespace app {
extern const char* const kGitVersion;
extern const char* const kBuildTime;
extern const char* const kVcsRevision;
extern const char* const kVcsModified;
const char* const kGitVersion = \"${git_version}\";
const char* const kBuildTime = \"${build_time}\";
const char* const kVcsRevision = \"${revision}\";
const char* const kVcsModified = \"${modified}\";
}  // namespace app
")
