#pragma once

namespace app {

// The program's entry point: parses `argv`, runs the chosen command and reports its outcome.
// Returns the process exit status.
int Main(int argc, char** argv);

}  // namespace app
