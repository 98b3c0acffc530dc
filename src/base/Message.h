// SPDX-License-Identifier: MIT
#pragma once

#include "base/String.h"
#include "base/Translate.h"

#include <vector>

namespace vel {

// A sentence for people, kept in parts so that a user interface can translate it: an English
// text marked with VELMORA_TRANSLATE_NOOP(context, ...), with %1 to %9 where its arguments
// go. An argument is either shown as it is (a number, a standard name, what a gateway sent)
// or is a marked sentence of the same context, translated in its turn.
class Message {
public:
    struct Arg {
        String text;                    // shown as it is, unless `sentence` is set
        const char* sentence = nullptr; // a marked text of the message's context
    };

    Message() = default;
    Message(const char* context, const char* text) : context_(context), text_(text) {}

    Message& arg(const String& text);
    Message& arg(int number);
    Message& argSentence(const char* sentence);

    const char* context() const { return context_; }
    const char* text() const { return text_; }
    const std::vector<Arg>& args() const { return args_; }
    bool isEmpty() const { return *text_ == '\0'; }

    // The English sentence with its arguments in place. Each %N is replaced once, so that an
    // argument that itself holds "%2" stays as it is.
    String english() const;

private:
    const char* context_ = "";
    const char* text_ = "";
    std::vector<Arg> args_;
};

} // namespace vel
