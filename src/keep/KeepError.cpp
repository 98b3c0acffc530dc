// SPDX-License-Identifier: MIT
#include "keep/KeepError.h"

#include <cerrno>
#include <cstring>

namespace vel {

KeepError KeepError::of(int code, const std::string& what) {
    if (code == 0)
        code = EIO; // a failure with no reason given is still a failure
    return KeepError{code, what + ": " + std::strerror(code)};
}

} // namespace vel
