// SPDX-License-Identifier: MIT
// Desktop notifications over a private session bus, to a notification service that records
// what it is told.
#include "cli/DesktopNotifier.h"
#include "support/NotificationService.h"

#include <gtest/gtest.h>

#include <cstdlib>

using vel::cli::DesktopNotifier;
using vel::test::NotificationService;

namespace {

TEST(DesktopNotifier, TheServiceShowsWhatItIsTold) {
    NotificationService service;
    if (!service.reason().empty())
        GTEST_SKIP() << service.reason();
    DesktopNotifier notifier(service.address());
    ASSERT_TRUE(notifier.available());
    std::string error;
    ASSERT_TRUE(notifier.notify("Velmora keeper", "TCP 7001 held by another host", error)) << error;
    ASSERT_TRUE(notifier.notify("Velmora keeper", "router back: \"Fake\"", error)) << error;
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["app"], "Velmora");
    EXPECT_EQ(calls[0]["summary"], "Velmora keeper");
    EXPECT_EQ(calls[0]["body"], "TCP 7001 held by another host");
    EXPECT_EQ(calls[0]["replaces"], 0);
    EXPECT_EQ(calls[1]["body"], "router back: \"Fake\"");
}

// Where nobody can be told, it says so instead of pretending: no session bus at all, or a bus
// that is not there.
TEST(DesktopNotifier, SaysWhyNobodyWasTold) {
    NotificationService service;
    if (!service.reason().empty())
        GTEST_SKIP() << service.reason();
    {
        const char* keep[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
        std::string saved[2];
        for (int i = 0; i < 2; ++i) {
            const char* v = std::getenv(keep[i]);
            saved[i] = v ? v : "";
            ::unsetenv(keep[i]);
        }
        DesktopNotifier none;
        EXPECT_FALSE(none.available());
        std::string error;
        EXPECT_FALSE(none.notify("Velmora keeper", "x", error));
        EXPECT_EQ(error, "no session bus");
        for (int i = 0; i < 2; ++i)
            if (!saved[i].empty())
                ::setenv(keep[i], saved[i].c_str(), 1);
    }
    DesktopNotifier gone("unix:path=/nonexistent/velmora-bus");
    std::string error;
    EXPECT_FALSE(gone.notify("Velmora keeper", "x", error));
    EXPECT_NE(error.find("/nonexistent/velmora-bus"), std::string::npos) << error;

    EXPECT_EQ(service.calls().size(), 0u);
}

} // namespace
