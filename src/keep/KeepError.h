// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace vel {

// How src/keep reports a failure: the errno of the step that failed (0 when it has none, as for
// a file that does not read as a record) and one line for people that names the file and says
// why. An empty KeepError is success. The records' public calls hand out the message; the saved
// set keeps its richer SavedMappingsProblem (kind, line and column), which its callers need to
// pick an exit code and a window text, and builds it from the code.
struct KeepError {
    int code = 0;
    std::string message;

    explicit operator bool() const { return code != 0 || !message.empty(); }
    // "<what>: <strerror(code)>".
    static KeepError of(int code, const std::string& what);
};

} // namespace vel
