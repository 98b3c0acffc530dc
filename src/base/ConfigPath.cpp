// SPDX-License-Identifier: MIT
#include "base/ConfigPath.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace vel {

std::string configPath(const std::string& name) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME is used; an unset, empty or relative value falls through to
    // the home directory.
    if (config && config[0] == '/')
        return std::string(config) + "/velmora/" + name;
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        // getpwuid_r fails when the password entry does not fit this buffer; home then stays
        // empty.
        char buffer[4096];
        if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    // Neither $HOME nor the password database gave an absolute path, so no location is returned.
    if (home.empty())
        return {};
    return home + "/.config/velmora/" + name;
}

} // namespace vel
