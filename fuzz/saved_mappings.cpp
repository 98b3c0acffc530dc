// SPDX-License-Identifier: MIT
// A saved set of mappings as a person may have edited it: read it, and whatever reads must
// write back to a text that reads to the same entries.
#include "keep/SavedMappings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(vel::SavedMappings::maxFileBytes))
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<vel::SavedMapping> entries;
    nlohmann::ordered_json top;
    if (vel::SavedMappings::read(text, entries, top))
        return 0;
    std::string written = vel::SavedMappings::write(entries, top);
    std::vector<vel::SavedMapping> again;
    nlohmann::ordered_json againTop;
    if (vel::SavedMappings::read(written, again, againTop) || again != entries)
        std::abort();
    return 0;
}
