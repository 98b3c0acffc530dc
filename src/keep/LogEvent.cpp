// SPDX-License-Identifier: MIT
#include "keep/LogEvent.h"

namespace vel {

std::string formatLogLine(std::string_view format, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    std::size_t from = 0;
    for (std::size_t at = format.find("{}"); at != std::string_view::npos; at = format.find("{}", from)) {
        out.append(format.substr(from, at - from));
        // Places beyond the arguments are left empty and arguments beyond the places are dropped:
        // "a {} b {}" with only "x" gives "a x b ". logLine checks the counts when it compiles.
        if (arg != args.end())
            out.append(*arg++);
        from = at + 2;
    }
    out.append(format.substr(from));
    return out;
}

} // namespace vel
