// SPDX-License-Identifier: MIT
#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Text.h"
#include "keep/HeldKeeper.h"
#include "keep/Keeper.h"
#include "keep/SavedMappings.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace vel::cli {

namespace {

KeptMapping kept(const SavedMapping& s) {
    KeptMapping m;
    m.udn = s.router.udn;
    m.location = s.router.location;
    m.friendlyName = s.router.friendlyName;
    m.protocol = s.mapping.protocol;
    m.externalPort = s.mapping.externalPort;
    m.internalPort = s.mapping.internalPort;
    m.internalHost = s.mapping.internalClient;
    m.description = s.mapping.description;
    m.lease = s.mapping.leaseDuration;
    m.remoteHost = s.mapping.remoteHost;
    m.enabled = s.mapping.enabled;
    return m;
}

// Turns SIGTERM and SIGINT into a byte on a pipe the keeper's loop watches, and ends the
// process when the loop does not stop within a second: an exchange with a router that does
// not answer must not hold the keeper up.
class StopSignals {
public:
    explicit StopSignals(const Streams& io) : io_(io) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
        signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
        if (::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0)
            return;
        thread_ = std::thread([this] { watch(); });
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
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return stop_[0]; }

private:
    void watch() {
        pollfd fds[2] = {{signals_, POLLIN, 0}, {done_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (fds[1].revents)
            return;
        // Taken off the pending set: left there, it would end the process when the destructor
        // unblocks it, after the keeper stopped cleanly (exit by SIGTERM instead of 0).
        signalfd_siginfo info;
        [[maybe_unused]] auto got = ::read(signals_, &info, sizeof info);
        char byte = 1;
        [[maybe_unused]] auto n = ::write(stop_[1], &byte, 1);
        // From here the keeper has a second to finish (removing its mappings included).
        int ready;
        while ((ready = ::poll(&fds[1], 1, 900)) < 0 && errno == EINTR) {
        }
        if (ready == 0) {
            std::fprintf(io_.err, "stopping: a router exchange is still running; ending without it\n");
            std::fflush(io_.err);
            ::_exit(exitSuccess);
        }
    }

    Streams io_;
    sigset_t previous_{};
    int signals_ = -1;
    int stop_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace

int Cli::keep() {
    const Options& o = *options_;
    const Streams& io = io_;
    KeeperSettings settings;
    if (o.checkInterval)
        settings.checkInterval = std::chrono::seconds(*o.checkInterval);
    settings.removeOnExit = o.removeOnExit;
    settings.searchSeconds = o.searchSeconds;
    std::string path = o.savedSet ? *o.savedSet : SavedMappings::defaultPath();
    if (path.empty())
        return fail(exitSavedSet, "no saved set: neither XDG_CONFIG_HOME nor HOME is set (give --saved-set)");
    settings.addedRecordPath = AddedRecord::pathFor(path);
    const bool once = o.once, removeOnExit = o.removeOnExit;

    SavedMappings saved(path);
    auto log = [&io](const std::string& line) {
        std::fprintf(io.err, "%s\n", printable(line).c_str());
        std::fflush(io.err);
    };
    Keeper keeper(
        settings,
        [&saved](std::vector<KeptMapping>& out, std::string& error) {
            SavedMappings::Contents contents = saved.load();
            if (contents.problem) {
                error = contents.problem.text(saved.path());
                return false;
            }
            out.clear();
            for (const SavedMapping& s : contents.entries)
                out.push_back(kept(s));
            return true;
        },
        log);
    // A router found elsewhere by a search: the saved set names its new location from now on,
    // for the next start and for the other commands (the entries' other fields stay as they are).
    keeper.setMovedHandler([&saved, &log](const std::string& udn, const std::string& location) {
        if (auto p = saved.relocate(udn, location))
            log("the router's new location is not saved: " + p.text(saved.path()));
    });

    // The PCP and NAT-PMP mappings and the pinholes kept in the record beside the saved set. It
    // shares the keeper's loop (Keeper::Companion) rather than a thread of its own: one thread
    // owns every socket and file, and an exchange that waits holds up both alike, as each
    // keeper's own exchanges already do.
    HeldKeeperSettings heldSettings;
    heldSettings.recordPath = HeldRecord::pathFor(path);
    heldSettings.slowRetry = settings.checkInterval;
    heldSettings.searchSeconds = o.searchSeconds;
    heldSettings.removeOnExit = removeOnExit;
    heldSettings.watch = !once;
    HeldKeeper held(heldSettings, log);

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
        if (t.unreachable + h.unreachable > 0)
            return exitNetwork;
        if (t.noRouter + h.noRouter > 0)
            return exitNoRouter;
        if (t.conflict + t.refused + h.conflict + h.refused > 0)
            return exitRefused;
        return exitSuccess;
    }

    // Two keepers of one set would race each other's adds and removals; --once is a single pass
    // beside a running keeper and takes no lock.
    KeeperLock lock;
    if (std::string error; !lock.acquire(path, error))
        return fail(exitSavedSet, error);
    StopSignals signals(io);
    auto started = Keeper::Clock::now();
    log("keeping " + path + (removeOnExit ? "; the mappings it adds go when it stops" : "") +
        ", checked every " + std::to_string(settings.checkInterval.count()) + " s");
    keeper.start(started);
    held.start(started);
    NotifyListener listener;
    std::string error;
    bool listening = listener.open(error);
    if (!listening)
        log(error + "; router restarts are noticed at the periodic check only");
    keeper.run(signals.fd(), path, listening ? &listener : nullptr, &held);
    keeper.stop();
    held.stop();
    const Keeper::WakeUps& w = keeper.wakeUps();
    auto lived = std::chrono::duration_cast<std::chrono::seconds>(Keeper::Clock::now() - started).count();
    log("stopped after " + std::to_string(lived) + " s: " + std::to_string(w.total()) + " wake-ups (timer " +
        std::to_string(w.timer) + ", SSDP " + std::to_string(w.ssdp) + ", address " +
        std::to_string(w.address) + ", saved set " + std::to_string(w.file) + ", PCP and held record " +
        std::to_string(w.companion) + ", signal " + std::to_string(w.signal) + "), " +
        std::to_string(w.requests) + " requests to routers, " + std::to_string(w.searches) + " searches");
    return exitSuccess;
}

} // namespace vel::cli
