// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace vel {

// What the window and the command-line client share for the outside view, kept beside the saved
// mappings as $XDG_CONFIG_HOME/velmora/outside.json (or ~/.config/velmora/outside.json):
//   {"probeServer": "http://probe.example:8080", "stunServers": ["stun.example:3478", ...]}
// A missing file is no setting; the probe server's secret is never stored here (see
// probeSecret()).
class OutsideSettings {
public:
    std::string probeServer;
    std::vector<std::string> stunServers;

    // The default place; empty when neither XDG_CONFIG_HOME nor HOME is known.
    static std::string defaultPath();
    // Reads `path`; a missing file gives empty settings. False, with `error`, for a file that
    // cannot be read or is not such a document.
    bool load(const std::string& path, std::string& error);
    // Writes `path` whole (its folder made when missing); false with `error` when it cannot.
    bool save(const std::string& path, std::string& error) const;
};

// The probe server's shared secret for a client or a server: the first line of `file` when one
// is named, else the environment's VELMORA_PROBE_SECRET; empty for none. False, with `error`,
// when the named file cannot be read.
bool probeSecret(const std::string& file, std::string& secret, std::string& error);

} // namespace vel
