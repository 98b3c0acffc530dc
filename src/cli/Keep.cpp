// SPDX-License-Identifier: MIT
#include "cli/Cli.h"
#include "cli/DesktopNotifier.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/ServiceManager.h"
#include "cli/Text.h"
#include "keep/EventLoop.h"
#include "keep/HeldKeeper.h"
#include "keep/Keeper.h"
#include "keep/SavedMappings.h"
#include "outside/OutsideSettings.h"
#include "outside/ProbeClient.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <system_error>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace vel::cli {

namespace {

// Turns SIGTERM and SIGINT into a byte on a pipe the keeper's loop watches, and ends the
// process when the loop does not stop within a second: an exchange with a router that does
// not answer must not hold the keeper up.
class StopSignals {
public:
    explicit StopSignals(KeepLog log) : log_(std::move(log)) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
        signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
        const char* what = signals_ < 0 ? "signalfd" : nullptr;
        if (!what && (::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0))
            what = "pipe";
        if (!what) {
            try {
                thread_ = std::thread([this] { watch(); });
            } catch (const std::system_error&) {
                what = "thread";
            }
        }
        if (what) {
            // Blocked signals nobody reads would make the keeper unkillable but by SIGKILL.
            error_ = std::string(what) + ": " + std::strerror(errno);
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
            for (int* fd : {&signals_, &stop_[0], &stop_[1], &done_[0], &done_[1]})
                if (*fd >= 0) {
                    ::close(*fd);
                    *fd = -1;
                }
        }
    }
    ~StopSignals() {
        if (thread_.joinable()) {
            char byte = 1;
            [[maybe_unused]] auto n = ::write(done_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : {signals_, stop_[0], stop_[1], done_[0], done_[1]})
            if (fd >= 0)
                ::close(fd);
        if (error_.empty())
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return stop_[0]; }
    // Why the signals cannot be watched (what failed, and the system's reason); empty when they are.
    const std::string& error() const { return error_; }

private:
    void watch() {
        pollfd fds[2] = {{signals_, POLLIN, 0}, {done_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (fds[1].revents)
            return;
        // Taken, so that it is not delivered again (and kills the process) when the destructor
        // unblocks it: a keeper stopped by SIGTERM exits 0 after its clean stop.
        signalfd_siginfo info;
        [[maybe_unused]] auto got = ::read(signals_, &info, sizeof info);
        char byte = 1;
        [[maybe_unused]] auto n = ::write(stop_[1], &byte, 1);
        // From here the keeper has a second to finish (removing its mappings included).
        int ready;
        while ((ready = ::poll(&fds[1], 1, 900)) < 0 && errno == EINTR) {
        }
        if (ready == 0) {
            log_(logLine<LogEvent::stoppingWithoutExchange>());
            ::_exit(exitSuccess);
        }
    }

    KeepLog log_;
    std::string error_;
    sigset_t previous_{};
    int signals_ = -1;
    int stop_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    std::thread thread_;
};

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The line `systemctl status` shows: what is kept and how it stands, or what is wrong.
std::string statusOf(const Keeper& keeper, const HeldKeeper& held) {
    const Keeper::Tally& t = keeper.tally();
    std::string text;
    if (!keeper.savedSetRead())
        text = keeper.size() > 0 ? "cannot read the saved set, keeping the last set read: " : "cannot read the saved set";
    if (keeper.savedSetRead() || keeper.size() > 0) {
        text += "keeping " + counted(keeper.size(), "mapping", "mappings") + " on " +
                counted(keeper.routerCount(), "router", "routers") + ", " +
                std::to_string(t.present + t.added) + " present";
        if (t.conflict > 0)
            text += ", " + std::to_string(t.conflict) + " held by another host";
        if (t.refused > 0)
            text += ", " + std::to_string(t.refused) + " refused";
        if (t.noRouter > 0)
            text += ", " + std::to_string(t.noRouter) + " router not found";
        if (t.unreachable > 0)
            text += ", " + std::to_string(t.unreachable) + " router not reachable";
    }
    const HeldKeeper::Tally& h = held.tally();
    if (h.total() > 0) {
        text += "; PCP, NAT-PMP and pinholes: " + std::to_string(h.renewed + h.remade) + " of " +
                std::to_string(h.total()) + " held";
        if (h.conflict + h.refused > 0)
            text += ", " + std::to_string(h.conflict + h.refused) + " refused or held by another host";
        if (h.noRouter + h.unreachable > 0)
            text += ", " + std::to_string(h.noRouter + h.unreachable) + " router not reachable";
    }
    return text;
}

} // namespace

int Cli::keep() {
    const Options& o = *options_;
    const Streams& io = io_;
    KeeperSettings settings;
    if (o.checkInterval)
        settings.checkInterval = std::chrono::seconds(*o.checkInterval);
    settings.removeOnExit = o.removeOnExit;
    settings.searchSeconds = o.searchSeconds;
    // A search and each exchange block the one loop: under a watchdog they are held short enough
    // that a loop turn never outlasts it (a healthy keeper restarted by systemd loses its state).
    ServiceManager service;
    auto lastPing = Keeper::Clock::now();
    // Between two routers of a turn: each router's slow exchanges get the whole budget.
    settings.progress = [&service, &lastPing] {
        const auto now = Keeper::Clock::now();
        if (service.pingEvery().count() == 0 || now - lastPing < service.pingEvery() / 2)
            return;
        service.ping();
        lastPing = now;
    };
    const long long watchdogSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(service.pingEvery() * 2).count();
    const BlockingLimits wanted{settings.searchSeconds, settings.exchangeSeconds};
    const BlockingLimits limits = o.once ? wanted : KeeperPolicy::fitWatchdog(wanted, watchdogSeconds);
    settings.searchSeconds = limits.searchSeconds;
    settings.exchangeSeconds = limits.exchangeSeconds;
    std::string path = o.savedSet ? *o.savedSet : SavedMappings::defaultPath();
    if (path.empty())
        return fail(exitSavedSet, "no saved set: neither XDG_CONFIG_HOME nor HOME is set (give --saved-set)");
    settings.addedRecordPath = AddedRecord::pathFor(path);
    const bool once = o.once, removeOnExit = o.removeOnExit;
    // The running keeper's last event, for the window and `saved`; a single pass beside it
    // prints its own result and leaves the running keeper's event in place.
    settings.eventRecordPath = once ? std::string() : KeeperEventRecord::pathFor(path);

    SavedMappings saved(path);
    // Under systemd with stderr going to the journal, each line carries its priority, so that
    // `journalctl -p warning` shows exactly the conflicts, refusals and failures.
    const bool journal = !once && ServiceManager::toJournal(io.err);
    // One write per line: the stop watch's thread may log beside the loop.
    KeepLog log = [&io, journal](const LogLine& line) {
        const std::string priority =
            journal ? "<" + std::to_string(static_cast<int>(line.priority)) + ">" : "";
        std::fprintf(io.err, "%s%s\n", priority.c_str(), printable(line.text).c_str());
        std::fflush(io.err);
    };
    // A kept item lost and not made again, and its return: told on the desktop as the keeper's
    // event says it, where there is a session bus (a single pass prints its result instead).
    DesktopNotifier notifier;
    std::string lastNotifyError;
    auto tell = [&notifier, &lastNotifyError, &log](const std::string& text) {
        std::string error;
        if (notifier.notify("Velmora keeper", text, error)) {
            lastNotifyError.clear();
            return;
        }
        if (error != lastNotifyError)
            log(logLine<LogEvent::notificationFailed>(error));
        lastNotifyError = error;
    };
    if (!once && notifier.available())
        settings.tell = tell;
    // With a probe server set, what a restore made is tested from outside: one request per
    // restore, and the verdict goes to the log beside the restore.
    OutsideSettings outside;
    if (std::string error; !outside.load(OutsideSettings::defaultPath(), error))
        log(logLine<LogEvent::outsideSettingsUnreadable>(error));
    else if (!once && !outside.probeServer.empty())
        settings.restored = [&outside, &log](const std::vector<PortMapping>& made) {
            std::string secret, error;
            if (!probeSecret("", secret, error)) {
                log(logLine<LogEvent::outsideTestFailed>(error));
                return;
            }
            std::vector<OutsideTarget> targets;
            for (const PortMapping& m : made)
                targets.push_back({m.protocol == PortMapping::udp ? ProbeProtocol::udp : ProbeProtocol::tcp,
                                   m.externalPort, m.internalPort});
            OutsideReport report = testMappingsFromOutside(outside.probeServer, targets, secret);
            if (!report.ok) {
                log(logLine<LogEvent::outsideTestFailed>(report.error));
                return;
            }
            for (const OutsideCheck& c : report.checks) {
                const char* protocol = c.target.protocol == ProbeProtocol::udp ? "UDP" : "TCP";
                const std::string port = std::to_string(c.target.externalPort);
                log(c.verdict == OutsideVerdict::reachable
                        ? logLine<LogEvent::seenFromOutside>(protocol, port, c.text())
                        : logLine<LogEvent::notReachableFromOutside>(protocol, port, c.text()));
            }
        };
    Keeper keeper(
        settings,
        [&saved](std::vector<SavedMapping>& out, std::string& error) {
            SavedMappings::Contents contents = saved.load();
            if (contents.problem) {
                error = contents.problem.text(saved.path());
                return false;
            }
            out = std::move(contents.entries);
            return true;
        },
        log);
    // A router found elsewhere by a search: the saved set names its new location from now on,
    // for the next start and for the other commands (the entries' other fields stay as they are).
    keeper.setMovedHandler([&saved, &log](const std::string& udn, const std::string& location) {
        if (auto p = saved.relocate(udn, location))
            log(logLine<LogEvent::newLocationUnsaved>(p.text(saved.path())));
    });

    // The PCP and NAT-PMP mappings and the pinholes kept in the record beside the saved set. It
    // shares the keeper's loop (Keeper::Companion) rather than a thread of its own: one thread
    // owns every socket and file, and an exchange that waits holds up both alike, as each
    // keeper's own exchanges already do.
    HeldKeeperSettings heldSettings;
    heldSettings.recordPath = HeldRecord::pathFor(path);
    heldSettings.slowRetry = settings.checkInterval;
    heldSettings.searchSeconds = limits.searchSeconds;
    heldSettings.exchangeSeconds = limits.exchangeSeconds;
    heldSettings.removeOnExit = removeOnExit;
    heldSettings.watch = !once;
    heldSettings.eventRecordPath = settings.eventRecordPath;
    heldSettings.checkInterval = settings.checkInterval;
    heldSettings.tell = settings.tell;
    heldSettings.progress = settings.progress;
    HeldKeeper held(heldSettings, log);
    // A router that holds kept mappings and kept pinholes is one router to both.
    held.shareRouters(keeper.routers());

    if (once) {
        const auto now = Keeper::Clock::now();
        const bool savedRead = keeper.start(now);
        const bool heldRead = held.start(now);
        const Keeper::Tally& t = keeper.tally();
        const HeldKeeper::Tally& h = held.tally();
        if (savedRead)
            std::fprintf(io.out,
                         "%d present, %d added, %d held by another host, %d refused, %d router not found, "
                         "%d router not reachable\n",
                         t.present, t.added, t.conflict, t.refused, t.noRouter, t.unreachable);
        if (h.total() > 0)
            std::fprintf(io.out,
                         "PCP, NAT-PMP and pinholes: %d renewed, %d made again, %d held by another host, "
                         "%d refused, %d router not found, %d router not reachable\n",
                         h.renewed, h.remade, h.conflict, h.refused, h.noRouter, h.unreachable);
        if (!savedRead || !heldRead)
            return exitSavedSet;
        return exitCodeOf(gravityOfCounts(t.conflict + t.refused + h.conflict + h.refused, t.noRouter + h.noRouter,
                                          t.unreachable + h.unreachable));
    }

    // Two keepers of one set would race each other's adds and removals; --once is a single pass
    // beside a running keeper and takes no lock.
    KeeperLock lock;
    if (std::string error; !lock.acquire(path, error))
        return fail(exitSavedSet, error);
    StopSignals signals(log);
    if (!signals.error().empty())
        log(logLine<LogEvent::signalsUnwatched>(signals.error()));
    auto started = Keeper::Clock::now();
    log(logLine<LogEvent::keeping>(path, removeOnExit ? "; the mappings it adds go when it stops" : "",
                                   std::to_string(settings.checkInterval.count())));
    if (limits.searchSeconds != wanted.searchSeconds)
        log(logLine<LogEvent::searchShortened>(std::to_string(wanted.searchSeconds),
                                               std::to_string(limits.searchSeconds),
                                               std::to_string(watchdogSeconds)));
    if (limits.exchangeSeconds != wanted.exchangeSeconds)
        log(logLine<LogEvent::exchangeShortened>(std::to_string(wanted.exchangeSeconds),
                                                 std::to_string(limits.exchangeSeconds),
                                                 std::to_string(watchdogSeconds)));
    // Listening before the first pass: a router that restarts or moves right after it made the
    // mappings again announces it only once, and the socket keeps what comes until the loop reads.
    NotifyListener listener;
    std::string error;
    bool listening = listener.open(error);
    if (!listening)
        log(logLine<LogEvent::notifyUnheard>(error));
    keeper.start(started);
    held.start(started);
    // The set is read (or its failure logged) and every router tried: ready.
    service.ready(statusOf(keeper, held));
    lastPing = Keeper::Clock::now();
    const bool ran = keeper.run(signals.fd(), path, listening ? &listener : nullptr, &held, [&](EventLoop& loop) {
        loop.afterTurn([&](Keeper::TimePoint) { service.status(statusOf(keeper, held)); });
        if (service.pingEvery().count() == 0)
            return;
        service.ping();
        lastPing = Keeper::Clock::now();
        // The watchdog's deadline bounds the loop's wait like any timer; a loop stuck in an
        // exchange misses it and systemd restarts the keeper.
        loop.timer(
            "watchdog",
            [&] { return lastPing + std::chrono::duration_cast<Keeper::Clock::duration>(service.pingEvery()); },
            [&](Keeper::TimePoint now) {
                service.ping();
                lastPing = now;
            });
    });
    service.stopping();
    keeper.stop();
    held.stop();
    const Keeper::WakeUps& w = keeper.wakeUps();
    auto lived = std::chrono::duration_cast<std::chrono::seconds>(Keeper::Clock::now() - started).count();
    log(logLine<LogEvent::stopped>(std::to_string(lived), std::to_string(w.total()), std::to_string(w.timer),
                                   std::to_string(w.ssdp), std::to_string(w.address), std::to_string(w.file),
                                   std::to_string(w.companion), std::to_string(w.signal),
                                   std::to_string(w.requests + held.requests()),
                                   std::to_string(w.searches + held.searches())));
    // A loop that failed is a failure systemd should see (and restart the service for).
    return ran ? exitSuccess : exitKeeperFailed;
}

} // namespace vel::cli
