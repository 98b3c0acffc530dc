// SPDX-License-Identifier: MIT
#include "outside/OutsideSettings.h"

#include "base/ConfigPath.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vel {

// Delegates entirely to configPath, so the empty result described for the default place comes from
// there.
std::string OutsideSettings::defaultPath() {
    return configPath("outside.json");
}

bool OutsideSettings::load(const std::string& path, std::string& error) {
    // Both fields are cleared first, so a missing file leaves empty settings; an error return may
    // leave the fields holding what was read before the fault.
    probeServer.clear();
    stunServers.clear();
    std::ifstream in(path);
    if (!in) {
        // A file that does not exist is no error: true comes back with `error` untouched.
        if (errno == ENOENT)
            return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, bad syntax gives a discarded value instead of a throw; each key is
    // optional, and an absent one leaves its field empty.
    nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = path + ": not a JSON object";
        return false;
    }
    if (auto p = doc.find("probeServer"); p != doc.end()) {
        if (!p->is_string()) {
            error = path + ": probeServer is not a text";
            return false;
        }
        probeServer = p->get<std::string>();
    }
    if (auto s = doc.find("stunServers"); s != doc.end()) {
        if (!s->is_array()) {
            error = path + ": stunServers is not a list";
            return false;
        }
        for (const auto& entry : *s) {
            if (!entry.is_string()) {
                error = path + ": stunServers holds something other than a text";
                return false;
            }
            stunServers.push_back(entry.get<std::string>());
        }
    }
    return true;
}

bool OutsideSettings::save(const std::string& path, std::string& error) const {
    // The folders on the way, as the saved set's own are made: private to the user.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        // Each '/' after the first character ends a folder to make, so "/a/b/c.json" makes "/a"
        // and then "/a/b"; starting at 1 keeps a leading slash from naming an empty folder, and
        // folders that already exist are passed over with their mode kept.
        std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = folder + ": " + std::strerror(errno);
            return false;
        }
    }
    nlohmann::ordered_json doc = {{"probeServer", probeServer}, {"stunServers", stunServers}};
    // The text goes to path + ".tmp" and is renamed over `path` only when the stream reports no
    // failure, so the old file stays whole until then; on failure the temporary file is removed.
    std::ofstream out(path + ".tmp", std::ios::trunc);
    out << doc.dump(2) << "\n";
    out.close();
    if (!out || std::rename((path + ".tmp").c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        std::remove((path + ".tmp").c_str());
        return false;
    }
    return true;
}

bool probeSecret(const std::string& file, std::string& secret, std::string& error) {
    secret.clear();
    // With no file named, a missing environment variable still gives true and an empty secret.
    if (file.empty()) {
        if (const char* env = std::getenv("VELMORA_PROBE_SECRET"))
            secret = env;
        return true;
    }
    std::ifstream in(file);
    if (!in) {
        error = file + ": " + std::strerror(errno);
        return false;
    }
    std::getline(in, secret);
    // Only trailing carriage returns, spaces and tabs are cut: a first line "abc \r" gives "abc",
    // while leading blanks stay.
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t'))
        secret.pop_back();
    return true;
}

} // namespace vel
