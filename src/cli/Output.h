// SPDX-License-Identifier: MIT
#pragma once

#include "base/StdString.h"
#include "check/Finding.h"
#include "cli/Cli.h"
#include "keep/HeldRecord.h"
#include "keep/SavedState.h"
#include "upnp/UPnPRouter.h"

#include <string>
#include <vector>

namespace vel::cli {

extern const char* const program;

// Text for a JSON document: UTF-8 as it is, anything else read as Latin-1.
std::string utf8(const std::string& bytes);
inline std::string utf8(const String& s) {
    return utf8(str(s));
}

// The exit status a gravity stands for: the one ranking of failures of every command.
int exitCodeOf(Gravity gravity);

// The eight fields of a mapping and its lease text.
Json mappingJson(const UPnPRouter::PortMapInfo& m);

// The findings of the checks: [{"kind", "text"}, ...], and one "note:" line each for people
// (a finding is a hint, not a failure).
Json findingsJson(const std::vector<Finding>& findings);
std::string findingNotes(const std::vector<Finding>& findings);

// Columns as wide as their widest cell, two spaces apart; the last one is not padded.
std::string table(const std::vector<std::vector<std::string>>& rows);

// Two-space indentation and a final newline.
std::string dump(const Json& document);

// A held entry (a PCP or NAT-PMP mapping, or a pinhole) for documents, and as a row under
// heldHeader for people.
Json heldJson(const HeldEntry& e);
std::vector<std::string> heldRow(const HeldEntry& e);
extern const std::vector<std::string> heldHeader;

} // namespace vel::cli
