// SPDX-License-Identifier: MIT
#pragma once

#include "keep/SavedMappings.h"

#include <optional>

// What the window keeps across runs (QSettings): the IGD:2 search option, whether the last router
// is opened at once at start, and that router.
class WindowSettings {
public:
    // Off unless the user turned it on.
    static bool includeIGD2();
    static void setIncludeIGD2(bool on);
    // On unless the user turned it off.
    static bool openLastRouter();
    static void setOpenLastRouter(bool on);
    // The router listed last; none before one with a UDN and a description location was listed.
    static std::optional<vel::SavedRouter> lastRouter();
    static void setLastRouter(const vel::SavedRouter& router);
};
