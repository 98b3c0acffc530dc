// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "base/String.h"

namespace vel {

// Standard alphabet with "=" padding and no line breaks.
String base64Encode(const void* data, int len);

// Reads groups of four characters (high bit cleared; characters outside the
// alphabet count as zero bits). Stops after a group that ends with "="; a final
// group of fewer than four characters is ignored.
Array<char> base64Decode(const char* text);

} // namespace vel
