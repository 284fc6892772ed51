#include "app/app.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_def.hpp"
#include "app/build_info.hpp"
#include "app/signals.hpp"
#include "support/json_format.hpp"
#include "support/logger.hpp"
#include "support/version.hpp"
#include "usb/hid.hpp"

namespace app {
namespace {

// Overwrites the secret option values in the process's own argument memory, which is what the
// process list shows to every user of the machine. The parser has its own copies by now.
void ScrubArguments(char** argv, const std::vector<SecretSpan>& spans) {
  for (const SecretSpan& s : spans) {
    char* p = argv[s.index];
    const std::size_t n = std::strlen(p);
    if (s.offset < n) std::memset(p + s.offset, '*', n - s.offset);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked SIGINT.
  BlockInterrupt();
  support::InitNoColor();
  usb::Init();
  const support::BuildInfo build_info = ProgramBuildInfo();
  const std::string version =
      support::GenVersionString(kAppVersion, kGitVersion, kBuildTime, &build_info).text;

  // Lives until the process ends: the interrupt watcher keeps using it.
  auto* ctx = new support::Context;
  WatchInterrupt(*ctx);

  // Never destroyed: the options and the metadata must outlive the tasks that the process ends
  // around (the hub listener is not stopped at shutdown).
  auto* cli = new Cli(BuildAppDef(version, support::appLogger));
  const std::vector<std::string> args(argv, argv + argc);
  const support::Error err =
      cli->Run(args, *ctx, CliIo{stdout},
               [argv](const std::vector<SecretSpan>& spans) { ScrubArguments(argv, spans); });
  std::fflush(stdout);
  return ReportExit(err, stderr);
}

}  // namespace app
