#include <malloc.h>

#include "app/app.hpp"

int main(int argc, char** argv) {
  // By default the C library gives threads that allocate arenas of their own, up to eight per
  // core. Hub threads come and go for months, and every arena keeps the memory freed into it,
  // so the resident size crept up with each unplugged hub. The program allocates little per
  // reading; two arenas serve it without contention worth measuring. Set before any thread.
  (void)mallopt(M_ARENA_MAX, 2);
  return app::Main(argc, argv);
}
