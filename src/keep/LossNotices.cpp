// SPDX-License-Identifier: MIT
#include "keep/LossNotices.h"

namespace vel {

void LossNotices::lost(const std::string& key) {
    if (lost_.insert(key).second)
        ++lostNow_;
}

void LossNotices::back(const std::string& key) {
    if (lost_.erase(key) > 0)
        ++backNow_;
}

bool LossNotices::tell(const std::string& text) {
    if (!changed())
        return false;
    lostNow_ = backNow_ = 0;
    if (tell_)
        tell_(text);
    return true;
}

} // namespace vel
