// SPDX-License-Identifier: MIT
#pragma once

#include "base/String.h"
#include "check/Finding.h"
#include "upnp/UPnPFailure.h"

#include <QString>

#include <string>
#include <vector>

namespace vel {
class UPnPRouter;
}

// The library's texts as the window shows them, and back: library strings are bytes and cross
// into Qt one byte per character; texts from files (paths, JSON) are UTF-8; sentences the library
// marks for translation are looked up in the user's language.
class QtText {
public:
    static QString fromLib(const vel::String& s);
    static vel::String toLib(const QString& s);
    static QString fromUtf8(const std::string& s);
    // A menu's or an action's text as a sentence names it: without its shortcut mark.
    static QString menuText(QString text);
    static QString protocol(int protocol);
    // A lease as the command-line client shows it, in the user's language.
    static QString lease(int seconds);
    // How a router action ended, for the status line.
    static QString failure(const vel::UPnPFailure& failure);
    // Why the router has no connection service, or that its description is damaged; empty when
    // the description says nothing more than its services.
    static QString note(const vel::UPnPRouter* router);
    // A check's hint in the user's language.
    static QString finding(const vel::Finding& finding);
    // The hints, one per line; empty without any.
    static QString findingLines(const std::vector<vel::Finding>& findings);
};
