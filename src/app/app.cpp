#include "app/app.hpp"

#include <cstdio>

namespace app {

// Placeholder until the command-line front end lands.
int Main(int /*argc*/, char** /*argv*/) {
  std::fputs("zarn-mqtt: not built yet\n", stderr);
  return 1;
}

}  // namespace app
