#include "cli/Keep.h"

#include "cli/Text.h"
#include "keep/Keeper.h"
#include "keep/SavedMappings.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace vel::cli {

namespace {

const char* const keepUsageText =
    R"(Usage: velmora-cli keep [OPTIONS]

Keeps every saved, enabled port mapping on its router: checks each one at start, when its
router restarts, before its lease runs out, when this computer's address towards the router
changes and every check interval, and adds it again when it is missing. Runs in the foreground
and logs one line per event to standard error, until SIGTERM or SIGINT.

Options:
      --once                 apply the saved set once and exit (exit status below)
  -f, --saved FILE           the saved set to keep (default: the user's own,
                             $XDG_CONFIG_HOME/velmora/mappings.json)
  -i, --check-interval SECONDS
                             time between two checks of every mapping, 1 to 86400
                             (default 300)
      --remove-on-exit       delete the mappings this keeper added when it stops
  -h, --help                 show this help and exit

Exit status of --once:
  0  every mapping is in place
  1  a router refused a mapping, or another host holds its port
  2  bad usage, or the saved set cannot be read
  3  a router of the saved set was not found at its location
  4  a router could not be reached or gave no usable answer
)";

const option longOptions[] = {
    {"once", no_argument, nullptr, 'o'},
    {"saved", required_argument, nullptr, 'f'},
    {"check-interval", required_argument, nullptr, 'i'},
    {"remove-on-exit", no_argument, nullptr, 'r'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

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

int usageError(const Streams& io, const std::string& message) {
    std::fprintf(io.err, "velmora-cli: %s\nTry 'velmora-cli keep --help' for more information.\n",
                 message.c_str());
    return exitUsage;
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

int runKeep(const Streams& io, int argc, const char* const argv[]) {
    bool once = false, removeOnExit = false;
    std::string path;
    KeeperSettings settings;
    optind = 0;
    opterr = 0;
    int c;
    // '+': no reordering of argv, which is not ours to change.
    while ((c = getopt_long(argc, const_cast<char* const*>(argv), "+:f:i:h", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'o':
            once = true;
            break;
        case 'f':
            path = optarg;
            break;
        case 'i': {
            auto n = parseNumber(optarg, 1, 86400);
            if (!n)
                return usageError(io, "the check interval must be a whole number of seconds from 1 to 86400");
            settings.checkInterval = std::chrono::seconds(*n);
            break;
        }
        case 'r':
            removeOnExit = true;
            break;
        case 'h':
            std::fputs(keepUsageText, io.out);
            return exitSuccess;
        case ':':
            return usageError(io, std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            return usageError(io, std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind < argc)
        return usageError(io, std::string("'keep' takes no arguments: '") + argv[optind] + "'");
    if (once && removeOnExit)
        return usageError(io, "--remove-on-exit and --once exclude each other");
    settings.removeOnExit = removeOnExit;
    if (path.empty())
        path = SavedMappings::defaultPath();
    if (path.empty())
        return usageError(io, "no saved set: neither XDG_CONFIG_HOME nor HOME is set (give --saved)");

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

    if (once) {
        if (!keeper.start(Keeper::Clock::now()))
            return exitUsage;
        const Keeper::Tally& t = keeper.tally();
        std::fprintf(io.out,
                     "%d present, %d added, %d held by another host, %d refused, %d router not found, "
                     "%d router not reachable\n",
                     t.present, t.added, t.conflict, t.refused, t.noRouter, t.unreachable);
        if (t.unreachable > 0)
            return exitNetwork;
        if (t.noRouter > 0)
            return exitNoRouter;
        if (t.conflict > 0 || t.refused > 0)
            return exitRefused;
        return exitSuccess;
    }

    StopSignals signals(io);
    auto started = Keeper::Clock::now();
    log("keeping " + path + (removeOnExit ? "; the mappings it adds go when it stops" : "") +
        ", checked every " + std::to_string(settings.checkInterval.count()) + " s");
    keeper.start(started);
    NotifyListener listener;
    std::string error;
    bool listening = listener.open(error);
    if (!listening)
        log(error + "; router restarts are noticed at the periodic check only");
    keeper.run(signals.fd(), path, listening ? &listener : nullptr);
    keeper.stop();
    const Keeper::WakeUps& w = keeper.wakeUps();
    auto lived = std::chrono::duration_cast<std::chrono::seconds>(Keeper::Clock::now() - started).count();
    log("stopped after " + std::to_string(lived) + " s: " + std::to_string(w.total()) + " wake-ups (timer " +
        std::to_string(w.timer) + ", SSDP " + std::to_string(w.ssdp) + ", address " +
        std::to_string(w.address) + ", saved set " + std::to_string(w.file) + ", signal " +
        std::to_string(w.signal) + "), " + std::to_string(w.requests) + " requests to routers");
    return exitSuccess;
}

} // namespace vel::cli
