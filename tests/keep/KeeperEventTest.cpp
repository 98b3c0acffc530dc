// SPDX-License-Identifier: MIT
#include "keep/KeeperEvent.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

using vel::KeeperEvent;
using vel::KeeperEventRecord;
using vel::test::TempFolder;

namespace {

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The local time zone for one test.
class Zone {
public:
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (old_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_.c_str(), 1);
        tzset();
    }

private:
    std::string old_;
};

constexpr std::int64_t noon = 1714564980; // 2024-05-01 12:03:00 UTC

// What the keeper writes reads back as it was written: the text made one printable line of
// bounded length, the time kept.
TEST(KeeperEvent, RoundTripThroughTheFile) {
    TempFolder dir;
    const std::string saved = dir.file("config/mappings.json"); // folder made on the first write
    std::vector<std::string> log;
    std::int64_t clock = noon;
    KeeperEventRecord record(
        KeeperEventRecord::pathFor(saved), [&](const vel::LogLine& l) { log.push_back(l.text); },
        [&] { return clock; });
    EXPECT_EQ(vel::lastKeeperEvent(saved), std::nullopt) << "none recorded yet";

    record.note("restored 10 mappings after the router restarted");
    EXPECT_EQ(vel::lastKeeperEvent(saved), (KeeperEvent{"restored 10 mappings after the router restarted", noon}));

    // Control characters and broken UTF-8 do not reach a status bar; a long text is cut.
    clock += 5;
    record.note("router \"Gate\xC3\xA9\" not\r\n reachable \xFF");
    EXPECT_EQ(vel::lastKeeperEvent(saved)->text, "router \"Gate\xC3\xA9\" not   reachable ?");
    record.note(std::string(1000, 'x') + "\xC3\xA9");
    EXPECT_EQ(vel::lastKeeperEvent(saved)->text, std::string(KeeperEventRecord::maxTextBytes, 'x'));
    EXPECT_TRUE(log.empty());
}

// The same event again within a minute is not written again (a flapping router costs no write
// per flap); a different one, or the same after a minute, is.
TEST(KeeperEvent, RepeatsWithinAMinuteAreNotWritten) {
    TempFolder dir;
    const std::string saved = dir.file("mappings.json");
    std::int64_t clock = noon;
    KeeperEventRecord record(KeeperEventRecord::pathFor(saved), {}, [&] { return clock; });
    record.note("router back: \"Gate\"");
    clock += 30;
    record.note("router back: \"Gate\"");
    EXPECT_EQ(vel::lastKeeperEvent(saved)->when, noon);
    clock += 30;
    record.note("router back: \"Gate\"");
    EXPECT_EQ(vel::lastKeeperEvent(saved)->when, noon + 60);
    clock += 1;
    record.note("router not reachable: \"Gate\"");
    EXPECT_EQ(vel::lastKeeperEvent(saved), (KeeperEvent{"router not reachable: \"Gate\"", noon + 61}));
}

// A record that cannot be written is said once per reason, with what it costs; the event is
// still known in memory.
TEST(KeeperEvent, AFailedWriteIsLoggedOnce) {
    TempFolder dir;
    put(dir.file("file"), "not a folder");
    std::vector<std::string> log;
    KeeperEventRecord record(dir.file("file/mappings.json.event"),
                             [&](const vel::LogLine& l) { log.push_back(l.text); });
    record.note("started");
    record.note("router back: \"Gate\"");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("cannot write the keeper's last event: ", 0), 0u) << log[0];
    EXPECT_NE(log[0].find("do not show it"), std::string::npos) << log[0];
    EXPECT_EQ(record.last()->text, "router back: \"Gate\"");
}

// Whatever the file holds, reading it gives an event or none, never an abort.
TEST(KeeperEvent, DamagedRecordsReadAsNone) {
    const std::string tooLongText = std::string(KeeperEventRecord::maxTextBytes + 1, 'x');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "restored 10 mappings"},
        {"cut short", R"({"version":1,"event":{"text":"started","wh)"},
        {"number too large for a double", R"({"version":1,"event":{"text":"started","when":1e999999}})"},
        {"number too large elsewhere", R"({"version":1,"x":-1e999999,"event":{"text":"started","when":1}})"},
        {"an array", "[]"},
        {"no version", R"({"event":{"text":"started","when":1}})"},
        {"version zero", R"({"version":0,"event":{"text":"started","when":1}})"},
        {"version as text", R"({"version":"1","event":{"text":"started","when":1}})"},
        {"no event", R"({"version":1})"},
        {"event not an object", R"({"version":1,"event":"started"})"},
        {"text missing", R"({"version":1,"event":{"when":1}})"},
        {"text empty", R"({"version":1,"event":{"text":"","when":1}})"},
        {"text a number", R"({"version":1,"event":{"text":5,"when":1}})"},
        {"text with a line end", R"({"version":1,"event":{"text":"a\nb","when":1}})"},
        {"text with an escape", R"({"version":1,"event":{"text":"a\u001b[2Jb","when":1}})"},
        {"text too long", R"({"version":1,"event":{"text":")" + tooLongText + R"(","when":1}})"},
        {"text not UTF-8", "{\"version\":1,\"event\":{\"text\":\"\xC0\xAF\",\"when\":1}}"},
        {"time missing", R"({"version":1,"event":{"text":"started"}})"},
        {"time negative", R"({"version":1,"event":{"text":"started","when":-1}})"},
        {"time a fraction", R"({"version":1,"event":{"text":"started","when":1.5}})"},
        {"time beyond year 9999", R"({"version":1,"event":{"text":"started","when":253402300800}})"},
        {"time beyond 64 bits", R"({"version":1,"event":{"text":"started","when":18446744073709551615}})"},
        {"time as text", R"({"version":1,"event":{"text":"started","when":"12:03"}})"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(KeeperEventRecord::read(c.text, error), std::nullopt) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    // A later version that adds members still shows its event; an unknown time is none.
    std::string error;
    EXPECT_EQ(KeeperEventRecord::read(R"({"version":2,"more":[1.5],"event":{"text":"started","when":0,"x":1}})", error),
              (KeeperEvent{"started", 0}))
        << error;

    TempFolder dir;
    const std::string saved = dir.file("mappings.json");
    put(KeeperEventRecord::pathFor(saved), std::string(KeeperEventRecord::maxFileBytes + 1, ' '));
    EXPECT_EQ(vel::lastKeeperEvent(saved), std::nullopt) << "too large";
}

TEST(KeeperEvent, DescribedWithTheLocalTimeAndTheDateWhenNotToday) {
    Zone zone("UTC");
    const KeeperEvent event{"restored 10 mappings after the router restarted", noon};
    EXPECT_EQ(vel::describe(event, noon + 3600), "restored 10 mappings after the router restarted, 12:03");
    EXPECT_EQ(vel::describe(event, noon + 86400), "restored 10 mappings after the router restarted, 2024-05-01 12:03");
    EXPECT_EQ(vel::describe(KeeperEvent{"started", 0}, noon), "started");
    EXPECT_EQ(vel::isoUtc(noon), "2024-05-01T12:03:00Z");
    {
        Zone berlin("Europe/Berlin");
        EXPECT_EQ(vel::describe(event, noon), "restored 10 mappings after the router restarted, 14:03");
        EXPECT_EQ(vel::isoUtc(noon), "2024-05-01T12:03:00Z") << "UTC whatever the zone";
    }
}

} // namespace
