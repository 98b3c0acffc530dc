#pragma once

#include "cli/Cli.h"

namespace vel::cli {

// velmora-cli keep [OPTIONS]: argv[0] is "keep". Returns the exit code.
int runKeep(const Streams& io, int argc, const char* const argv[]);

} // namespace vel::cli
