// SPDX-License-Identifier: MIT
// The record of held mappings as a damaged or hostile file may hold it: whatever reads must
// write back to a text that reads to the same entries.
#include "keep/HeldRecord.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(vel::HeldRecord::maxFileBytes))
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<vel::HeldEntry> entries;
    std::string error;
    if (!vel::HeldRecord::read(text, entries, error))
        return 0;
    std::vector<vel::HeldEntry> again;
    if (!vel::HeldRecord::read(vel::HeldRecord::write(entries), again, error) || again != entries)
        std::abort();
    return 0;
}
