#pragma once

// Runs the application's parser over an argument list and keeps what it printed.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/app_def.hpp"
#include "cli/parser.hpp"
#include "support/logger.hpp"

namespace app::testing {

struct CliRun {
  std::string out;
  support::Error err;
  std::vector<cli::SecretSpan> secrets;
};

inline CliRun RunCli(cli::Cli& cli, std::vector<std::string> args) {
  args.insert(args.begin(), "zarn-mqtt");
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  support::Context ctx;
  CliRun r;
  r.err = cli.Run(args, ctx, cli::CliIo{f},
                  [&](const std::vector<cli::SecretSpan>& s) { r.secrets = s; });
  std::fclose(f);
  r.out.assign(buf, len);
  std::free(buf);
  return r;
}

// A logger that nobody reads, for definitions whose hook must not touch the process's logger.
inline support::Logger& QuietLogger() {
  static support::Logger logger(stderr);
  return logger;
}

}  // namespace app::testing
