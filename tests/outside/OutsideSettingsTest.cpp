// SPDX-License-Identifier: MIT
#include "outside/OutsideSettings.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vel {
namespace {

// The stream is a temporary, so the file is flushed and closed at the end of the statement; a
// failure to open goes unreported.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(OutsideSettings, KeepsWhatBothFacesShareAndRefusesADamagedFile) {
    test::TempFolder folder;
    const std::string path = folder.path() + "/deep/velmora/outside.json";
    OutsideSettings settings;
    std::string error;
    // No file is no setting.
    ASSERT_TRUE(settings.load(path, error)) << error;
    EXPECT_TRUE(settings.probeServer.empty());
    settings.probeServer = "http://probe.example:8080";
    settings.stunServers = {"stun1.example", "stun2.example:3479"};
    // Saves to a path nested several folders deep under the temporary folder, then loads into a
    // fresh object to check both fields come back.
    ASSERT_TRUE(settings.save(path, error)) << error;
    OutsideSettings back;
    ASSERT_TRUE(back.load(path, error)) << error;
    EXPECT_EQ(back.probeServer, settings.probeServer);
    EXPECT_EQ(back.stunServers, settings.stunServers);

    for (const char* bad :
         {"not json", "[]", R"({"probeServer":1})", R"({"stunServers":"one"})", R"({"stunServers":[1]})"}) {
        write(path, bad);
        error.clear();
        EXPECT_FALSE(back.load(path, error)) << bad;
        // Every damaged file must fail to load, with an error message that names the file's path.
        EXPECT_NE(error.find(path), std::string::npos) << error;
    }
}

TEST(OutsideSettings, TakesTheSecretFromItsFileElseTheEnvironment) {
    test::TempFolder folder;
    const std::string file = folder.path() + "/secret";
    // Only the first line counts, and its trailing space is dropped, so the secret read is
    // "s3cret".
    write(file, "s3cret \nsecond line\n");
    std::string secret, error;
    ::setenv("VELMORA_PROBE_SECRET", "from-env", 1);
    ASSERT_TRUE(probeSecret(file, secret, error));
    EXPECT_EQ(secret, "s3cret");
    // An empty file path falls back to the environment variable.
    ASSERT_TRUE(probeSecret("", secret, error));
    EXPECT_EQ(secret, "from-env");
    ::unsetenv("VELMORA_PROBE_SECRET");
    ASSERT_TRUE(probeSecret("", secret, error));
    // With neither a file nor the variable, the secret is empty and the call still succeeds.
    EXPECT_EQ(secret, "");
    // A named file that does not exist fails and sets the error.
    EXPECT_FALSE(probeSecret(folder.path() + "/missing", secret, error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace vel
