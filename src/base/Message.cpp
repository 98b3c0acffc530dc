// SPDX-License-Identifier: MIT
#include "base/Message.h"

namespace vel {

Message& Message::arg(const String& text) {
    args_.push_back({text, nullptr});
    return *this;
}

Message& Message::arg(int number) {
    return arg(fromInt(number));
}

Message& Message::argSentence(const char* sentence) {
    args_.push_back({String(), sentence});
    return *this;
}

String Message::english() const {
    String out;
    for (const char* p = text_; *p; ++p) {
        // Only a digit 1 to 9 right after '%' names an argument, by index digit - 1, so "%12" is
        // argument 1 followed by a literal '2'.
        const int index = p[0] == '%' && p[1] >= '1' && p[1] <= '9' ? p[1] - '1' : -1;
        // A lone '%', or a %N with no such argument, is copied as it stands.
        if (index < 0 || index >= static_cast<int>(args_.size())) {
            out.append(*p);
            continue;
        }
        const Arg& a = args_[static_cast<std::size_t>(index)];
        if (a.sentence)
            out.append(a.sentence);
        else
            out.append(a.text);
        // Steps past the digit that was just consumed.
        ++p;
    }
    return out;
}

} // namespace vel
