// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vel {

// Journal priorities, as journald reads them from a line's "<N>" prefix.
enum class Priority { err = 3, warning = 4, notice = 5, info = 6 };

// Every line the keeper writes to its log, whichever part of it writes the line. Users and tests
// search the log for these words: a line's words change only with care.
enum class LogEvent {
    // The keeper of saved UPnP mappings.
    savedSetUnreadable,
    savedSetUnreadableKeepingLast,
    savedSetRead,
    savedSetUnwatched,
    mappingPresent,
    mappingAdded,
    mappingRenewed,
    staleMappingRemoved,
    addressChanged,
    addedRecordUnreadable,
    addedRecordUnwritable,
    addressesUnwatched,
    loopFailed,
    routerUnreachable,
    routerRestarted,
    // Said alike of UPnP mappings and of what the record of held mappings keeps.
    noLongerKept,
    heldByAnotherHost,
    refused,
    removedOnExit,
    routerMoved,
    routerBack,
    eventUnwritable,
    // The keeper of PCP and NAT-PMP mappings and pinholes.
    heldRecordUnreadable,
    heldRecordRead,
    heldRecordUnwatched,
    heldRecordUnwritable,
    heldRecordUnwritableOnExit,
    announceUnheard,
    gatewayRestarted,
    gatewayUnreachable,
    gatewayNotFound,
    externalAddressChanged,
    heldAddressChanged,
    heldRenewed,
    heldMadeAgain,
    // The service around both.
    keeping,
    searchShortened,
    exchangeShortened,
    notifyUnheard,
    signalsUnwatched,
    stoppingWithoutExchange,
    stopped,
    newLocationUnsaved,
    notificationFailed,
    outsideSettingsUnreadable,
    outsideTestFailed,
    seenFromOutside,
    notReachableFromOutside,
};

// One event's priority and words; each "{}" in the format takes one argument, in order.
struct LogEventInfo {
    LogEvent event;
    Priority priority;
    std::string_view format;
};

// err: the keeper cannot do its work at all. warning: conflicts, refusals and failures, what
// `journalctl -p warning` should show. notice: what changed on a router, or the keeper's own
// start and stop. info: routine checks and renewals.
inline constexpr LogEventInfo logEvents[] = {
    {LogEvent::savedSetUnreadable, Priority::err,
     "cannot read the saved set: {}; nothing is kept until it reads"},
    {LogEvent::savedSetUnreadableKeepingLast, Priority::err,
     "cannot read the saved set: {}; keeping the last set read"},
    {LogEvent::savedSetRead, Priority::info, "saved set read: {} mappings to keep on {} routers"},
    {LogEvent::savedSetUnwatched, Priority::warning,
     "cannot watch the saved set: {}; its edits are noticed only when the keeper restarts"},
    {LogEvent::mappingPresent, Priority::info, "present: {}"},
    {LogEvent::mappingAdded, Priority::notice, "added: {}"},
    {LogEvent::mappingRenewed, Priority::info,
     "renewed: {}, lease {} s; renewed again quietly while it stays"},
    {LogEvent::staleMappingRemoved, Priority::notice,
     "removed: {}: {}, the keeper added it for an address this computer no longer has"},
    {LogEvent::addressChanged, Priority::notice, "address changed: towards {} {} -> {}"},
    {LogEvent::addedRecordUnreadable, Priority::warning,
     "cannot read the record of added mappings: {}; counting nothing as added"},
    {LogEvent::addedRecordUnwritable, Priority::warning,
     "cannot write the record of added mappings: {}; what this run added is known until it stops"},
    {LogEvent::addressesUnwatched, Priority::warning,
     "cannot listen for address changes: {}; a new address of this computer is noticed at the periodic "
     "check only"},
    {LogEvent::loopFailed, Priority::err, "the keeper's event loop failed: {}; stopping"},
    {LogEvent::routerUnreachable, Priority::warning,
     "router not reachable: {}: {}; its mappings are not kept until it answers, tried again in {} s and "
     "then less often"},
    {LogEvent::routerRestarted, Priority::notice, "router restarted: {}, {}: checking"},
    {LogEvent::noLongerKept, Priority::notice, "no longer kept: {}"},
    {LogEvent::heldByAnotherHost, Priority::warning, "held by another host: {}"},
    {LogEvent::refused, Priority::warning, "refused: {}"},
    {LogEvent::removedOnExit, Priority::notice, "removed: {}: on exit"},
    {LogEvent::routerMoved, Priority::notice, "router found at a new location: {}: {} -> {}"},
    {LogEvent::routerBack, Priority::notice, "router back: {}"},
    {LogEvent::eventUnwritable, Priority::warning,
     "cannot write the keeper's last event: {}; the window and `velmora-cli saved` do not show it"},
    {LogEvent::heldRecordUnreadable, Priority::warning, "cannot read the record of held mappings: {}"},
    {LogEvent::heldRecordRead, Priority::info,
     "record of held mappings read: {} mappings and pinholes to keep on {} routers"},
    {LogEvent::heldRecordUnwatched, Priority::warning,
     "cannot watch the record of held mappings: {}: {}; its edits are noticed only when the keeper restarts"},
    {LogEvent::heldRecordUnwritable, Priority::warning,
     "cannot write the record of held mappings: {}; {}: kept from memory until it can be written"},
    {LogEvent::heldRecordUnwritableOnExit, Priority::warning, "cannot write the record of held mappings: {}"},
    {LogEvent::announceUnheard, Priority::warning,
     "cannot listen for PCP ANNOUNCE: {}: {}; its restarts are noticed at the next renewal"},
    {LogEvent::gatewayRestarted, Priority::notice, "router restarted: {}, {}: making its mappings again"},
    {LogEvent::gatewayUnreachable, Priority::warning,
     "router not reachable: {}: {}; its entries are not kept until it answers, tried again in {} s and "
     "then less often"},
    {LogEvent::gatewayNotFound, Priority::warning,
     "router not found: {}: {}; its entries are not kept until it answers, tried again in {} s and then "
     "less often"},
    {LogEvent::externalAddressChanged, Priority::info, "external address changed: {}: {}"},
    {LogEvent::heldAddressChanged, Priority::notice, "address changed: {}: {} -> {}"},
    {LogEvent::heldRenewed, Priority::info, "renewed: {}; renewed again quietly while it stays"},
    {LogEvent::heldMadeAgain, Priority::notice, "made again: {}"},
    {LogEvent::keeping, Priority::notice, "keeping {}{}, checked every {} s"},
    {LogEvent::searchShortened, Priority::notice,
     "search time shortened from {} s to {} s: a search holds up the keeper's loop, and the watchdog ({} "
     "s) restarts a keeper whose loop stalls"},
    {LogEvent::exchangeShortened, Priority::notice,
     "router exchange limit shortened from {} s to {} s to fit the watchdog ({} s); a router slower than "
     "that counts as not reachable"},
    {LogEvent::notifyUnheard, Priority::warning,
     "{}; router restarts are noticed at the periodic check only"},
    {LogEvent::signalsUnwatched, Priority::err,
     "cannot watch for SIGTERM and SIGINT ({}); they end the keeper at once, without removing its "
     "mappings or saying that it stops"},
    {LogEvent::stoppingWithoutExchange, Priority::warning,
     "stopping: a router exchange is still running; ending without it"},
    {LogEvent::stopped, Priority::notice,
     "stopped after {} s: {} wake-ups (timer {}, SSDP {}, address {}, saved set {}, PCP and held record "
     "{}, signal {}), {} requests to routers, {} searches"},
    {LogEvent::newLocationUnsaved, Priority::warning,
     "the router's new location is not saved: {}; the keeper uses it until it stops, and a restarted "
     "keeper searches again"},
    {LogEvent::notificationFailed, Priority::warning, "cannot show a desktop notification: {}"},
    {LogEvent::outsideSettingsUnreadable, Priority::warning,
     "cannot read the outside view's settings: {}; no test from outside after a restore"},
    {LogEvent::outsideTestFailed, Priority::warning, "cannot test from outside: {}"},
    {LogEvent::seenFromOutside, Priority::info, "seen from outside: {} {}: {}"},
    {LogEvent::notReachableFromOutside, Priority::warning, "not reachable from outside: {} {}: {}"},
};

constexpr std::size_t logEventCount = sizeof logEvents / sizeof logEvents[0];

// The table is indexed by the event: every event has its row, in the enum's order.
constexpr bool logEventsInOrder() {
    for (std::size_t i = 0; i < logEventCount; ++i)
        if (static_cast<std::size_t>(logEvents[i].event) != i)
            return false;
    return static_cast<std::size_t>(LogEvent::notReachableFromOutside) + 1 == logEventCount;
}
static_assert(logEventsInOrder(), "logEvents has one row per LogEvent, in the enum's order");

constexpr const LogEventInfo& logEventInfo(LogEvent event) {
    return logEvents[static_cast<std::size_t>(event)];
}

constexpr std::size_t logPlaceholders(std::string_view format) {
    std::size_t n = 0;
    for (std::size_t at = format.find("{}"); at != std::string_view::npos; at = format.find("{}", at + 2))
        ++n;
    return n;
}

// One line of the log: its event, the event's priority, and the words with the arguments in place.
struct LogLine {
    LogEvent event;
    Priority priority;
    std::string text;
};

// Where a keeper's lines go. Lines carry no line end.
using KeepLog = std::function<void(const LogLine& line)>;

// `format` with each "{}" replaced by the next of `args`.
std::string formatLogLine(std::string_view format, std::initializer_list<std::string_view> args);

// The line of event E; a call with as many arguments as its format has places is checked when
// it compiles.
template <LogEvent E, class... Args> LogLine logLine(const Args&... args) {
    constexpr const LogEventInfo& info = logEventInfo(E);
    static_assert(logPlaceholders(info.format) == sizeof...(Args),
                  "one argument per {} of the event's format");
    return {E, info.priority, formatLogLine(info.format, {std::string_view(args)...})};
}

} // namespace vel
