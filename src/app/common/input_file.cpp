/*
 * Judges by a file's type whether it may be read as input, once from the path alone and once while
 * opening it. Both ways end in CheckType, so a refused type gets the same wording. OpenInputFile
 * asks about the descriptor it already holds, so its answer concerns the very file that will be
 * read, even if the path is replaced meanwhile.
 */
#include "app/common/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace app {

namespace {

// At least one character must follow the directory, and all of them must be digits: "/dev/fd/63"
// passes, "/dev/fd/" and "/dev/fd/3/x" do not.
bool InheritedDescriptor(std::string_view path) {
  if (path == "/dev/stdin") return true;
  for (const std::string_view dir : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.size() > dir.size() && path.substr(0, dir.size()) == dir) {
      const std::string_view n = path.substr(dir.size());
      return std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); });
    }
  }
  return false;
}

support::Status CheckType(const std::string& path, mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode) || InheritedDescriptor(path)) return {};
  const char* what = S_ISFIFO(mode)  ? "a named pipe"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "something else";
  return support::Error::Format("{}, not a regular file", what);
}

}  // namespace

support::Status CheckInputFile(const std::string& path) {
  struct stat st {};
  // Any failure of stat passes, such as a directory that may not be searched, not only a missing
  // path.
  if (stat(path.c_str(), &st) != 0) return {};
  return CheckType(path, st.st_mode);
}

support::Result<int> OpenInputFile(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe would wait here for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return support::Error::New(std::strerror(errno));
  struct stat st {};
  support::Status err;
  if (fstat(fd, &st) != 0) {
    err = support::Error::New(std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    // CheckType lets directories through, and opening one for reading succeeds, so it has to be
    // refused here.
    err = support::Error::New(std::strerror(EISDIR));
  } else {
    err = CheckType(path, st.st_mode);
  }
  // Reads wait for the data again: a pipe's writer may not have written yet.
  if (!err && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    err = support::Error::New(std::strerror(errno));
  }
  if (err) {
    (void)close(fd);
    return err;
  }
  return fd;
}

}  // namespace app
