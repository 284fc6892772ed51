#pragma once

// The files the program reads at its start (the password file, the TLS certificates and key)
// must never make it hang. Opening a named pipe waits for a writer that may never come, and
// nothing then ends the wait, not even Ctrl-C; a terminal or a device waits for input. So these
// must be regular files, or an inherited descriptor named by /dev/fd/N, /proc/self/fd/N or
// /dev/stdin, which is how a shell passes `<(command)` and a pipe: its writer is already there.

#include <string>

#include "support/error.hpp"

namespace app {

// An error when `path` exists and is neither a regular file, a directory nor an inherited
// descriptor: "a named pipe, not a regular file" and the like. A path that does not exist or is
// a directory passes: whoever reads it reports that in its own words.
support::Status CheckInputFile(const std::string& path);

// `path` opened for reading (close-on-exec) without waiting for a writer: the descriptor, which
// the caller closes, or the error (the system's text, "Is a directory", or CheckInputFile's).
support::Result<int> OpenInputFile(const std::string& path);

}  // namespace app
