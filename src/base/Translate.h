// SPDX-License-Identifier: MIT
#pragma once

// Marks a text for translation without translating it. The library stays English and free of
// Qt; lupdate finds the marked texts (the build runs it with
// -tr-function-alias QT_TRANSLATE_NOOP+=VELMORA_TRANSLATE_NOOP) and a user interface looks a
// text up in its context where it shows it. A `//:` comment in front of a marked text reaches
// the translator.
#define VELMORA_TRANSLATE_NOOP(context, text) text
