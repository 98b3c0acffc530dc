// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace vel {

// Where Velmora keeps the file `name` of this user: $XDG_CONFIG_HOME/velmora/NAME, else
// ~/.config/velmora/NAME (the home from $HOME or the password database); empty when neither
// is known.
std::string configPath(const std::string& name);

} // namespace vel
