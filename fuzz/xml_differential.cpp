// SPDX-License-Identifier: MIT
// The reader against its reference: any difference in result or tree is a finding.
#include "soap/LegacyXmlReader.h"
#include "soap/XmlNode.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    vel::XmlNode ours("stale", "x");
    vel::XmlNode theirs("stale", "x");
    if (ours.parse(text.c_str()) != vel::legacy::parse(theirs, text.c_str()))
        __builtin_trap();
    if (ours.toString() != theirs.toString())
        __builtin_trap();
    // The writer cannot tell an attribute from an empty leaf: walk both trees too.
    std::vector<std::pair<const vel::XmlNode*, const vel::XmlNode*>> work{{&ours, &theirs}};
    while (!work.empty()) {
        auto [a, b] = work.back();
        work.pop_back();
        if (a->name != b->name || a->value != b->value || a->childCount() != b->childCount())
            __builtin_trap();
        for (int i = 0; i < a->childCount(); ++i)
            work.emplace_back(&a->child(i), &b->child(i));
    }
    return 0;
}
