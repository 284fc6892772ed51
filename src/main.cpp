#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.hpp"

namespace {

// Standard input, output and error on /dev/null where the program was started without them
// (`>&-`). Otherwise the next descriptor the program opens (a socket, an event descriptor of
// the client) gets number 1 or 2, and the program's output goes into it.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: `fd` itself, since the ones below it are open by now.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      (void)dup2(opened, fd);
      (void)close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before anything opens a file.
  OpenMissingStandardDescriptors();
  // By default the C library gives threads that allocate arenas of their own, up to eight per
  // core. Hub threads come and go for months, and every arena keeps the memory freed into it,
  // so the resident size crept up with each unplugged hub. The program allocates little per
  // reading; two arenas serve it without contention worth measuring. Set before any thread.
  (void)mallopt(M_ARENA_MAX, 2);
  return app::Main(argc, argv);
}
