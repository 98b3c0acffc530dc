// SPDX-License-Identifier: MIT
#include "keep/LogEvent.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using vel::LogEvent;
using vel::Priority;

namespace {

// The priority the service gave a line from its first words before each line carried its own.
// Kept here as the record of what `journalctl -p warning` showed, so that no event's priority
// moves without this test saying so.
Priority priorityByWords(const std::string& line) {
    auto starts = [&](const char* prefix) { return line.rfind(prefix, 0) == 0; };
    for (const char* p :
         {"the keeper's event loop failed", "cannot read the saved set", "cannot watch for SIGTERM"})
        if (starts(p))
            return Priority::err;
    for (const char* p : {"held by another host", "refused", "router not reachable", "router not found",
                          "cannot ", "the router's new location is not saved", "stopping: a router exchange",
                          "not reachable from outside"})
        if (starts(p))
            return Priority::warning;
    for (const char* p : {"added", "made again", "removed", "router restarted", "router back",
                          "address changed", "router found at a new location", "no longer kept", "keeping ",
                          "stopped after", "search time shortened", "router exchange limit shortened"})
        if (starts(p))
            return Priority::notice;
    return Priority::info;
}

// A line of `info`'s format with "x" in each place, or the arguments given for it.
std::string sample(const vel::LogEventInfo& info, const std::vector<std::string>& given) {
    std::vector<std::string> args = given;
    args.resize(vel::logPlaceholders(info.format), "x");
    std::string text(info.format);
    std::size_t from = 0;
    for (const std::string& a : args) {
        from = text.find("{}", from);
        text.replace(from, 2, a);
        from += a.size();
    }
    return text;
}

// Every event has a journal priority, words of its own, and the priority its words had before.
TEST(LogEvent, EveryEventHasThePriorityItsWordsHadBefore) {
    // Lines whose first words come from elsewhere: what they begin with in practice.
    const std::map<LogEvent, std::vector<std::string>> args = {
        {LogEvent::notifyUnheard, {"cannot join the SSDP group: No such device"}},
    };
    std::set<std::string_view> formats;
    for (std::size_t i = 0; i < vel::logEventCount; ++i) {
        const vel::LogEventInfo& info = vel::logEvents[i];
        SCOPED_TRACE(std::string(info.format));
        EXPECT_EQ(static_cast<std::size_t>(info.event), i);
        EXPECT_TRUE(info.priority == Priority::err || info.priority == Priority::warning ||
                    info.priority == Priority::notice || info.priority == Priority::info);
        EXPECT_FALSE(info.format.empty());
        EXPECT_TRUE(formats.insert(info.format).second) << "two events with the same words";
        auto given = args.find(info.event);
        const std::string line =
            sample(info, given == args.end() ? std::vector<std::string>() : given->second);
        EXPECT_EQ(info.priority, priorityByWords(line)) << line;
    }
}

// Each argument goes into its place as it is, braces included, and the line carries its
// event's priority.
TEST(LogEvent, PutsEachArgumentInItsPlaceOnce) {
    using vel::logLine;
    const std::string router = "\"R\" (uuid:1)";
    struct {
        vel::LogLine made;
        LogEvent event;
        Priority priority;
        const char* text;
    } cases[] = {
        {logLine<LogEvent::routerBack>(router), LogEvent::routerBack, Priority::notice,
         "router back: \"R\" (uuid:1)"},
        {logLine<LogEvent::routerMoved>(router, "http://a/", "http://b/"), LogEvent::routerMoved,
         Priority::notice, "router found at a new location: \"R\" (uuid:1): http://a/ -> http://b/"},
        {logLine<LogEvent::keeping>("/s", "", "300"), LogEvent::keeping, Priority::notice,
         "keeping /s, checked every 300 s"},
        {logLine<LogEvent::notifyUnheard>("a {} b"), LogEvent::notifyUnheard, Priority::warning,
         "a {} b; router restarts are noticed at the periodic check only"},
        {logLine<LogEvent::refused>("{}{}"), LogEvent::refused, Priority::warning, "refused: {}{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.made.event, c.event) << c.text;
        EXPECT_EQ(c.made.priority, c.priority) << c.text;
        EXPECT_EQ(c.made.text, c.text);
    }
}

} // namespace
