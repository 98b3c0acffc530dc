#include "soap/XmlNode.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    vel::XmlNode root;
    root.parse(text.c_str());
    // Exercise the rest of the tree's life: lookup, copy, writing.
    root.find("a").find("b");
    vel::XmlNode copy(root);
    vel::String written = copy.toString();
    vel::XmlNode again;
    again.parse(written.c_str());
    return 0;
}
