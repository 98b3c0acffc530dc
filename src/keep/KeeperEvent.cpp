// SPDX-License-Identifier: MIT
#include "keep/KeeperEvent.h"

#include "keep/AtomicFile.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace vel {

namespace {

using Json = nlohmann::ordered_json;

// The error texts read() reports, by the index its branches use: 0 for JSON that does not parse or
// throws, 1 for the wrong shape or version, 2 for the text, 3 for the time.
const char* const texts[] = {
    "not valid JSON",                                              // 0
    "not a record of the keeper's last event",                     // 1
    "the event's text is missing, empty, too long or unprintable", // 2
    "the event's time is missing or out of range",                 // 3
};

// Length of the UTF-8 sequence starting at `s[i]`, or 0 when none starts there.
std::size_t sequence(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    // The lead byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four, and a continuation byte or 0xF8 and above starts nothing; "é" is 0xC3 0xA9, so n is 2.
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the string counts as none, so a truncated last character is
    // invalid.
    if (n == 0 || i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    // Overlong forms, surrogates and values beyond U+10FFFF are not text.
    if ((n == 2 && c < 0xC2) || (n == 3 && c == 0xE0 && byte(i + 1) < 0xA0) ||
        (n == 3 && c == 0xED && byte(i + 1) >= 0xA0) || (n == 4 && c == 0xF0 && byte(i + 1) < 0x90) ||
        (n == 4 && (c > 0xF4 || (c == 0xF4 && byte(i + 1) >= 0x90))))
        return 0;
    return n;
}

// Tab and line ends are control characters too; only the lead byte is tested, which for a longer
// sequence is at least 0xC2.
bool control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// One line of printable UTF-8, at most maxTextBytes: what the window's status bar can show.
std::string clean(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequence(text, i);
        // A byte that starts no valid sequence becomes "?" and only that byte is skipped, so valid
        // text after it survives; a control character becomes a space, keeping the result on one
        // line.
        std::string piece = n == 0 ? "?" : control(static_cast<unsigned char>(text[i])) ? " " : text.substr(i, n);
        // Stops before the piece that would pass the limit, so the cut falls on a character
        // boundary: 399 bytes followed by a two-byte character end at 399.
        if (out.size() + piece.size() > KeeperEventRecord::maxTextBytes)
            break;
        out += piece;
        i += n == 0 ? 1 : n;
    }
    return out;
}

// Refuses rather than repairs: it accepts exactly the non-empty texts that clean() would leave
// unchanged.
bool printableText(const std::string& text) {
    if (text.empty() || text.size() > KeeperEventRecord::maxTextBytes)
        return false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequence(text, i);
        if (n == 0 || control(static_cast<unsigned char>(text[i])))
            return false;
        i += n;
    }
    return true;
}

std::int64_t systemNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

} // namespace

std::string KeeperEventRecord::write(const KeeperEvent& event) {
    Json doc = Json::object();
    doc["version"] = formatVersion;
    // The time is clamped to 0..latest, the same range read() accepts.
    doc["event"] = {{"text", clean(event.text)},
                    {"when", event.when < 0 ? 0 : event.when > latest ? latest : event.when}};
    return doc.dump(2) + "\n";
}

std::optional<KeeperEvent> KeeperEventRecord::read(const std::string& source, std::string& error) {
    // Every exception of the JSON library is a record that does not read, never an abort (a
    // number too large for a double is out_of_range, not parse_error).
    try {
        // The third argument turns parse exceptions off: bad JSON comes back as a discarded value.
        Json doc = Json::parse(source, nullptr, false);
        if (doc.is_discarded()) {
            error = texts[0];
            return std::nullopt;
        }
        // find is only called on an object, with end() standing for absent otherwise; the test
        // below wants an object, an integer version of at least 1 (compared as unsigned or signed,
        // as it was parsed) and an object event.
        auto version = doc.is_object() ? doc.find("version") : doc.end();
        auto event = doc.is_object() ? doc.find("event") : doc.end();
        // A later version may add members; what this one reads must still be there as it was.
        if (!doc.is_object() || version == doc.end() || !version->is_number_integer() ||
            (version->is_number_unsigned() ? version->get<std::uint64_t>() < 1 : version->get<std::int64_t>() < 1) ||
            event == doc.end() || !event->is_object()) {
            error = texts[1];
            return std::nullopt;
        }
        auto text = event->find("text");
        if (text == event->end() || !text->is_string() || !printableText(text->get_ref<const std::string&>())) {
            error = texts[2];
            return std::nullopt;
        }
        auto when = event->find("when");
        // An unsigned value is compared as unsigned, so a huge one is refused instead of wrapping;
        // a negative one can only arrive signed.
        if (when == event->end() || !when->is_number_integer() ||
            (when->is_number_unsigned() ? when->get<std::uint64_t>() > static_cast<std::uint64_t>(latest)
                                        : when->get<std::int64_t>() < 0 || when->get<std::int64_t>() > latest)) {
            error = texts[3];
            return std::nullopt;
        }
        KeeperEvent out;
        out.text = text->get<std::string>();
        out.when = when->is_number_unsigned() ? static_cast<std::int64_t>(when->get<std::uint64_t>())
                                              : when->get<std::int64_t>();
        return out;
    } catch (const nlohmann::json::exception& e) {
        error = std::string(texts[0]) + ": " + e.what();
        return std::nullopt;
    }
}

KeeperEventRecord::KeeperEventRecord(std::string path, KeepLog log, WallClock wallClock)
    : path_(std::move(path)), log_(std::move(log)), wallClock_(wallClock ? std::move(wallClock) : systemNow) {
}

void KeeperEventRecord::note(const std::string& text) {
    // Counted before the repeat test, so a turn that noted only a repeat still shows in notes().
    ++notes_;
    KeeperEvent event{clean(text), wallClock_()};
    // A state that comes and goes quickly (a router that flaps) is one write a minute at most.
    if (last_ && last_->text == event.text && event.when - lastWritten_ < 60 && event.when >= lastWritten_)
        return;
    last_ = event;
    if (path_.empty())
        return;
    // The folder is made first, then the file is replaced whole with mode 0600; the first failure
    // of the two is the one kept.
    KeepError failed = AtomicFile::makeFolders(AtomicFile::folderOf(path_));
    if (!failed)
        failed = AtomicFile::replace(path_, write(event), 0600);
    const std::string& error = failed.message;
    if (!failed) {
        lastWritten_ = event.when;
        lastError_.clear();
        return;
    }
    // Each distinct error is logged once; a success clears it, so the same error after a recovery
    // is logged again.
    if (error != lastError_ && log_)
        log_(logLine<LogEvent::eventUnwritable>(error));
    lastError_ = error;
}

std::optional<KeeperEvent> lastKeeperEvent(const std::string& savedSetPath) {
    if (savedSetPath.empty())
        return std::nullopt;
    std::string text, error;
    bool exists = false;
    // A failed read and a missing file both give nullopt, and the error of a record that does not
    // parse is dropped.
    if (AtomicFile::readRecord(KeeperEventRecord::pathFor(savedSetPath), KeeperEventRecord::maxFileBytes, text,
                               exists) ||
        !exists)
        return std::nullopt;
    return KeeperEventRecord::read(text, error);
}

std::string describe(const KeeperEvent& event, std::int64_t now) {
    if (event.when <= 0)
        return event.text;
    const std::time_t at = static_cast<std::time_t>(event.when), today = static_cast<std::time_t>(now);
    std::tm a{}, t{};
    if (!localtime_r(&at, &a) || !localtime_r(&today, &t))
        return event.text;
    char buffer[32];
    // Same day is judged in local time by year and day of year: an event at 23:50 shown at 00:10
    // gets its date.
    const bool sameDay = a.tm_year == t.tm_year && a.tm_yday == t.tm_yday;
    std::strftime(buffer, sizeof buffer, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &a);
    return event.text + ", " + buffer;
}

std::string isoUtc(std::int64_t when) {
    if (when <= 0)
        return "";
    const std::time_t at = static_cast<std::time_t>(when);
    std::tm t{};
    if (!gmtime_r(&at, &t))
        return "";
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &t);
    return buffer;
}

} // namespace vel
