// SPDX-License-Identifier: MIT
#include "soap/XmlNode.h"
#include "upnp/UPnPRouter.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// The removal loops in their plain quadratic form: remove the first construct from
// its marker through its terminator, again and again. The real one is linear and
// must give the same text.
void removeEach(std::string& s, const char* marker, const char* terminator, std::size_t terminatorLen) {
    for (std::size_t i = s.find(marker); i != std::string::npos; i = s.find(marker)) {
        std::size_t end = s.find(terminator, i);
        s.erase(i, end == std::string::npos ? std::string::npos : end + terminatorLen - i);
    }
}

std::string plainStrip(std::string s) {
    removeEach(s, "<!--", "->", 2);
    removeEach(s, "<?", ">", 1);
    removeEach(s, "<!", ">", 1);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (size <= 4096) {
        vel::String stripped(text.c_str());
        vel::stripMarkup(stripped);
        if (plainStrip(text.c_str()) != stripped.c_str())
            __builtin_trap();
    }
    vel::XmlNode root;
    bool balanced = false;
    root.parse(text.c_str(), &balanced);
    // What the reading learns on the way is what the pass of its own tells.
    if (balanced != vel::tagsBalanced(text.c_str()))
        __builtin_trap();
    // Exercise the rest of the tree's life: lookup, copy, writing.
    root.find("a").find("b");
    vel::XmlNode copy(root);
    vel::String written = copy.toString();
    vel::XmlNode again;
    again.parse(written.c_str());
    // A GetListOfPortMappings reply: CDATA read as text, then the listing inside it.
    vel::XmlNode expanded;
    expanded.parse(vel::expandCData(text.c_str()).c_str());
    vel::Array<vel::UPnPRouter::PortMapInfo> listing;
    vel::UPnPRouter::readPortListing(text.c_str(), listing);
    return 0;
}
