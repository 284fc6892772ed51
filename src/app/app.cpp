#include "app/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/app_def.hpp"
#include "app/build_info.hpp"
#include "app/signals.hpp"
#include "cli/parser.hpp"
#include "support/json_format.hpp"
#include "support/logger.hpp"
#include "support/version.hpp"
#include "usb/hid.hpp"

namespace app {
namespace {

// Overwrites the secret option values in the process's own argument memory, which is what the
// process list shows to every user of the machine. The parser has its own copies by now.
void ScrubArguments(char** argv, const std::vector<cli::SecretSpan>& spans) {
  for (const cli::SecretSpan& s : spans) {
    char* p = argv[s.index];
    const std::size_t n = std::strlen(p);
    if (s.offset < n) std::memset(p + s.offset, '*', std::min(s.length, n - s.offset));
  }
}

int Run(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked stop signals.
  BlockStopSignals();
  support::InitNoColor();
  usb::Init();
  const support::BuildInfo build_info = ProgramBuildInfo();
  const std::string version =
      support::GenVersionString(kAppVersion, kGitVersion, kBuildTime, &build_info).text;

  // Destroyed in reverse order: the watcher is joined before the context it cancels goes. The
  // commands join every thread they start before they return.
  support::Context ctx;
  const StopSignalWatcher watcher(ctx);
  cli::Cli cli(BuildAppDef(version, support::appLogger));
  const std::vector<std::string> args(argv, argv + argc);
  const support::Error err =
      cli.Run(args, ctx, cli::CliIo{stdout},
              [argv](const std::vector<cli::SecretSpan>& spans) { ScrubArguments(argv, spans); });
  std::fflush(stdout);
  return ReportExit(err, stderr);
}

}  // namespace

int Main(int argc, char** argv) {
  // The last guard: whatever escapes is reported as an error rather than ending the process
  // with an abort.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "unexpected error\n");
  }
  return 1;
}

}  // namespace app
