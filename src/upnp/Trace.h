// SPDX-License-Identifier: MIT
#pragma once

namespace vel {

// Receives one formatted trace line. May be called from any thread.
using TraceSink = void (*)(const char* line);

// printf-style diagnostics of the UPnP layer. Lines are discarded unless a sink is installed.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs the sink that receives trace lines (null discards them); returns the previous one.
TraceSink setTraceSink(TraceSink sink);

} // namespace vel
