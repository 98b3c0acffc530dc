// SPDX-License-Identifier: MIT
// The fallbacks for routers that depart from the standard, timed from outside (bench/quirks.sh,
// inside tools/netns-run): a search on a gateway that answers only upnp:rootdevice, velmora-cli
// against upnpc -l on the same fake, and the cost of the fallbacks on a standard gateway, one
// velmora-cli against another (the build before them), in requests and wall time.
//   velmora_quirks_bench RUNS NEW_CLI [OLD_CLI]
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Times velmora-cli, and upnpc for comparison, as child processes against fake gateways, and
// prints Markdown table rows of median wall times. The first block uses an SSDP responder that
// answers only upnp:rootdevice and counts how many runs of each tool listed the mappings. The
// second runs each command against a standard fake, with the new binary and then the optional old
// one, and reports the HTTP requests the fake saw and the rootdevice searches. Children get this
// process's environment through `environ`, so the XDG_CONFIG_HOME that main sets reaches them.
extern char** environ;

namespace {

using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using Clock = std::chrono::steady_clock;

// A status of -1 means the spawn failed or the child did not exit normally, for example when a
// signal ended it.
struct Run {
    int status = -1;
    double ms = 0;
};

// Runs `args` with its output thrown away; the wall time from spawn to exit.
Run run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These file actions apply in the child only: its stdout and stderr go to /dev/null while the
    // bench's own output is untouched.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run r;
    pid_t pid;
    const auto start = Clock::now();
    // posix_spawnp searches PATH, so a bare name such as "upnpc" works; on a failed spawn the time
    // is still measured but the status stays -1.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

// Takes the vector by value so sorting leaves the caller's data alone; with an even count it picks
// the upper middle, e.g. index 2 of 4.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Every GET counts as one "GET description" entry and the other requests count under their SOAP
// action; std::map keeps the names sorted, giving text like "GET description 1,
// GetExternalIPAddress 1".
std::string counts(const FakeGateway& gw) {
    std::map<std::string, int> by;
    for (const auto& r : gw.requests())
        ++by[r.method == "GET" ? "GET description" : r.action];
    std::string text;
    for (const auto& [name, n] : by)
        text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
    return text.empty() ? "none" : text;
}

struct Gateway {
    Gateway() {
        gw.setDescription(FakeGateway::description({FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}));
        gw.setExternalIP(FakeGateway::ipPath, "11.22.33.44");
        gw.setConnectionStatus(FakeGateway::ipPath, "Connected");
        gw.addMapping(FakeGateway::ipPath, {"", "2222", "TCP", "22", "10.0.0.2", "1", "ssh", "0"});
    }
    FakeGateway gw;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RUNS NEW_CLI [OLD_CLI]\n", argv[0]);
        return 2;
    }
    // A non-number or zero becomes 1, so median never sees an empty vector.
    const int runs = std::max(1, std::atoi(argv[1]));
    const std::string cli = argv[2];
    const std::string old = argc > 3 ? argv[3] : "";
    // Points the children's config folder at a path that does not exist.
    setenv("XDG_CONFIG_HOME", "/nonexistent", 1);

    // 1. A gateway that answers only a search for upnp:rootdevice.
    {
        Gateway g;
        FakeSsdpResponder ssdp;
        ssdp.answerOnly({"upnp:rootdevice"});
        ssdp.addReply("upnp:rootdevice", g.gw.location());
        std::vector<double> ours, theirs;
        int oursFound = 0, theirsFound = 0;
        for (int i = 0; i < runs; ++i) {
            Run a = run({cli, "list", "-t", "2"});
            ours.push_back(a.ms);
            oursFound += a.status == 0;
            Run b = run({"upnpc", "-l"});
            theirs.push_back(b.ms);
            // An exit status of 0 alone does not count for upnpc; the fake must also have been
            // asked for a mapping entry.
            theirsFound += b.status == 0 && g.gw.countAction("GetGenericPortMappingEntry") > 0;
        }
        std::printf("| rootdevice-only gateway, listed | velmora-cli list -t 2: %.0f ms (%d/%d listed) | upnpc -l: "
                    "%.0f ms (%d/%d listed) |\n",
                    median(ours), oursFound, runs, median(theirs), theirsFound, runs);
    }

    // 2. A standard gateway: the requests and the time of each command.
    struct Command {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Command> commands = {
        {"search", {"search", "-t", "2"}},
        {"list", {"list"}},
        {"add", {"add", "tcp", "9000", "--host", "10.0.0.2"}},
        {"delete", {"delete", "tcp", "9000"}},
    };
    for (const Command& c : commands) {
        std::string line = std::string("| standard gateway, ") + c.name + " |";
        // Each binary gets its own fake gateway and responder, so one binary's mappings and
        // request counts never reach the other's cell.
        for (const std::string& binary : {cli, old}) {
            if (binary.empty())
                continue;
            Gateway g;
            FakeSsdpResponder ssdp;
            ssdp.addReply(FakeSsdpResponder::igdType, g.gw.location());
            ssdp.addReply("upnp:rootdevice", g.gw.location());
            std::vector<double> times;
            std::string requests;
            int failed = 0;
            for (int i = 0; i < runs; ++i) {
                // The delete needs its mapping, the add a free port.
                if (std::string(c.name) == "delete")
                    g.gw.addMapping(FakeGateway::ipPath, {"", "9000", "TCP", "9000", "10.0.0.2", "1", "x", "0"});
                else
                    g.gw.removeMapping(FakeGateway::ipPath, "9000");
                // Clearing the request log and noting the search count first limit the cell's
                // figures to this run alone.
                g.gw.clearRequests();
                const int searchesBefore = ssdp.searchCount("upnp:rootdevice");
                std::vector<std::string> args = {binary};
                // Every command but search is given the gateway's location with -u, so it skips
                // discovery.
                if (std::string(c.name) != "search") {
                    args.push_back("-u");
                    args.push_back(g.gw.location());
                }
                args.insert(args.end(), c.args.begin(), c.args.end());
                Run r = run(args);
                failed += r.status != 0;
                times.push_back(r.ms);
                // Overwritten on each run, so the cell shows the requests of the last run.
                requests = counts(g.gw) + "; M-SEARCH upnp:rootdevice " +
                           std::to_string(ssdp.searchCount("upnp:rootdevice") - searchesBefore);
            }
            char cell[512];
            // snprintf cuts anything longer than the 512-byte cell.
            std::snprintf(cell, sizeof cell, " %s: %.1f ms, %s%s |", binary == cli ? "now" : "before", median(times),
                          requests.c_str(), failed ? " (FAILED)" : "");
            line += cell;
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
