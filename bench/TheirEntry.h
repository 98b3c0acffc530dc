// SPDX-License-Identifier: MIT
#pragma once

namespace vel::bench {

// The fixed buffers a caller of the reference client hands it for one
// GetGenericPortMappingEntry result.
struct TheirEntry {
    char extPort[6];
    char intClient[16];
    char intPort[6];
    char protocol[4];
    char desc[80];
    char enabled[4];
    char rHost[64];
    char duration[16];
};

} // namespace vel::bench
