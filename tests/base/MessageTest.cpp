// SPDX-License-Identifier: MIT
#include "base/Message.h"

#include <gtest/gtest.h>

namespace {

using vel::Message;

TEST(Message, EnglishPutsEachArgumentInItsPlaceOnce) {
    const struct {
        Message message;
        const char* english;
    } cases[] = {
        {Message("C", "%2 before %1").arg("one").arg(2), "2 before one"},
        // An argument's own "%2" is text, not a place for the next argument.
        {Message("C", "%1 and %2").arg("100%2").arg("b"), "100%2 and b"},
        {Message("C", "reached (%1)").argSentence("no route to host"), "reached (no route to host)"},
        // Places without an argument, a lone % and %0 stay as they are.
        {Message("C", "%1 of %2, 5% %0").arg(3), "3 of %2, 5% %0"},
        {Message(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.text());
        EXPECT_STREQ(c.message.english().c_str(), c.english);
    }
}

} // namespace
