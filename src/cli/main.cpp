// SPDX-License-Identifier: MIT
#include "cli/Cli.h"

#include <unistd.h>

int main(int argc, char* argv[]) {
    vel::cli::Streams io;
    // Whether stderr is a terminal is decided once here and handed to Cli through Streams.
    io.errIsTerminal = isatty(STDERR_FILENO) == 1;
    vel::cli::Cli cli(io);
    return cli.run(argc, argv);
}
