// SPDX-License-Identifier: MIT
#include "http/NTLMChallenge.h"

#include <cstring>

#include "http/Base64.h"
#include "http/NtlmWire.h"

namespace vel {

// An undecodable or empty text leads readBytes to leave flags, challenge and name empty or zero.
void NTLMChallenge::read(const char* base64Text) {
    Array<char> decoded = base64Decode(base64Text);
    readBytes(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.count());
}

void NTLMChallenge::readBytes(const std::uint8_t* message, int len) {
    std::uint8_t area[AreaSize] = {};
    // A message that is null, empty or longer than AreaSize is not copied, so every field reads as
    // zero.
    if (message && len > 0 && len <= AreaSize)
        std::memcpy(area, message, std::size_t(len));

    // Flags are at 20 and the 8-byte challenge at 24..31; the target name's buffer has its length
    // at 12 and its offset at 16.
    flags = ntlm::get32(area + 20);
    std::memcpy(challenge, area + 24, sizeof challenge);

    targetName.clear();
    unsigned nameLen = ntlm::get16(area + 12);
    std::uint32_t nameOffset = ntlm::get32(area + 16);
    const std::uint32_t limit = AreaSize - 4;
    // The name must start after the 48-byte header and end by AreaSize - 4; otherwise it stays
    // empty, as it does for an all-zero area.
    if (nameOffset < 48 || nameOffset > limit || nameOffset + nameLen > limit)
        return;
    unsigned chars = nameLen / 2;
    if (chars > MaxTargetChars)
        chars = MaxTargetChars;
    for (unsigned i = 0; i < chars; ++i) {
        // Only the low byte of each UTF-16 unit is kept, masked to 7 bits, up to the first zero or
        // MaxTargetChars characters.
        char c = char(area[nameOffset + 2 * i] & 0x7f);
        if (c == 0)
            break;
        targetName.append(c);
    }
}

} // namespace vel
