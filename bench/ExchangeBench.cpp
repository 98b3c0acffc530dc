// SPDX-License-Identifier: MIT
// SOAP exchanges and full listings on loopback, both sides against the same fake gateway,
// which runs in a child process so that only the client's time and memory are counted.
#include "AllocCounter.h"
#include "GatewayProcess.h"
#include "Repeated.h"
#include "TheirEntry.h"

#include "base/Array.h"
#include "base/Exceptions.h"
#include "soap/XmlNode.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <benchmark/benchmark.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <sys/resource.h>
#include <vector>

namespace vel::bench {
namespace {

// Total CPU time of all threads in this process, in seconds; only differences between two readings
// are used.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// This process's CPU in user space and in the kernel, in seconds (the gateway child excluded).
struct CpuSplit {
    double user = 0;
    double system = 0;

    // getrusage with RUSAGE_SELF splits this process's CPU into user and system time, with
    // microsecond fields, and never includes children such as the gateway.
    static CpuSplit now() {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
        };
        return {seconds(r.ru_utime), seconds(r.ru_stime)};
    }
};

// Builds our client the way an application would: load the description, hand the device to the
// router, then init. After release() the device is no longer deleted here.
std::unique_ptr<UPnPRouter> ourRouter(const std::string& location) {
    auto device = std::make_unique<UPnPDevice>();
    device->load(location.c_str());
    auto router = std::make_unique<UPnPRouter>(device.release());
    router->init();
    // Requiring exactly one connection service makes the later connectionServices()[0] valid.
    if (router->connectionServices().count() != 1)
        throw std::runtime_error("the fake gateway offers no connection service");
    return router;
}

// The reference client's view of the same gateway.
class TheirGateway {
public:
    explicit TheirGateway(const std::string& location) {
        std::memset(&urls_, 0, sizeof urls_);
        std::memset(&data_, 0, sizeof data_);
        char lan[64];
        // Any return value other than 1 is treated as failure. Because the constructor then
        // throws, the destructor does not run.
        if (UPNP_GetIGDFromUrl(location.c_str(), &urls_, &data_, lan, sizeof lan) != 1)
            throw std::runtime_error("libminiupnpc cannot read the fake gateway");
    }
    ~TheirGateway() { FreeUPNPUrls(&urls_); }
    TheirGateway(const TheirGateway&) = delete;
    TheirGateway& operator=(const TheirGateway&) = delete;

    const char* control() const { return urls_.controlURL; }
    const char* type() const { return data_.first.servicetype; }

private:
    UPNPUrls urls_;
    IGDdatas data_;
};

// The reference API takes the index as text, so 7 becomes "7". It returns the library's status
// code: 0 means success, and any other value ends a listing.
int theirEntry(const TheirGateway& gw, int index, TheirEntry& e) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", index);
    return UPNP_GetGenericPortMappingEntry(gw.control(), gw.type(), text, e.extPort, e.intClient, e.intPort,
                                           e.protocol, e.desc, e.enabled, e.rHost, e.duration);
}

// Runs `body` (which makes `exchanges` SOAP exchanges) per iteration and reports exchanges
// per second of wall time, CPU per exchange and, from one more counted run, allocations per
// exchange.
template <typename Body> void exchanges(benchmark::State& state, int exchanges, Body body) {
    // Both starting readings are taken before the loop, so they include the benchmark loop's own
    // overhead.
    double cpu = processCpuSeconds();
    CpuSplit split = CpuSplit::now();
    for (auto _ : state) {
        // A failed exchange skips the benchmark and returns at once, so no counters are set for
        // it.
        if (!body()) {
            state.SkipWithError("an exchange failed");
            return;
        }
    }
    cpu = processCpuSeconds() - cpu;
    CpuSplit after = CpuSplit::now();
    // For example, 5000 iterations of a two-exchange body give 10000 exchanges; 0.5 s of CPU then
    // gives 50 us per exchange.
    double total = static_cast<double>(state.iterations()) * exchanges;
    // body runs once more, outside the timed loop, so allocation counting never slows timed
    // iterations. Its count is divided by exchanges, so 14 allocations over 2 exchanges report 7.
    AllocCounter::Usage usage = AllocCounter::measure(body);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["cpu_us_per_exchange"] = total > 0 ? cpu * 1e6 / total : 0;
    // Where that CPU goes: user space (the clients' own work) or the kernel (sockets).
    state.counters["user_us"] = total > 0 ? (after.user - split.user) * 1e6 / total : 0;
    state.counters["kernel_us"] = total > 0 ? (after.system - split.system) * 1e6 / total : 0;
    state.counters["allocs"] = static_cast<double>(usage.allocations) / exchanges;
}

// Setup failures, such as a gateway that does not start or an unreadable description, skip this
// benchmark instead of ending the whole run. The library's Exception type gets its own clause with
// a fixed message.
template <typename Fn> void guarded(benchmark::State& state, Fn fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    } catch (const Exception&) {
        state.SkipWithError("the library raised an exception");
    }
}

void getEntryOurs(benchmark::State& state) {
    guarded(state, [&] {
        // One mapping, so index 0 exists with external port 10000, which the check at the end of
        // the body expects.
        GatewayProcess gw(1);
        auto router = ourRouter(gw.location());
        UPnPService* service = router->connectionServices()[0];
        exchanges(state, 1, [&] {
            XmlNode args, result, out;
            args.get("NewPortMappingIndex").value = "0";
            service->invoke(result, "GetGenericPortMappingEntry", args, out);
            UPnPRouter::PortMapInfo info;
            UPnPRouter::readPortMapInfo(info, out);
            // Checking the port shows the reply was read through to the record, not just received.
            return info.externalPort == 10000;
        });
    });
}

void getEntryTheirs(benchmark::State& state) {
    guarded(state, [&] {
        GatewayProcess gw(1);
        TheirGateway their(gw.location());
        exchanges(state, 1, [&] {
            TheirEntry e;
            return theirEntry(their, 0, e) == 0 && std::atoi(e.extPort) == 10000;
        });
    });
}

void addDeleteOurs(benchmark::State& state) {
    guarded(state, [&] {
        // No mappings to start with; each iteration adds and then deletes the same mapping, so the
        // gateway's table is empty again and the iteration counts as 2 exchanges.
        GatewayProcess gw(0);
        auto router = ourRouter(gw.location());
        exchanges(state, 2, [&] {
            UPnPRouter::PortMapInfo* added =
                router->addPortMap("bench", "", 20000, "192.168.1.2", 20000, 0, 0, true);
            // A null result counts as a failed exchange; the returned record is what deletePortMap
            // is given.
            if (!added)
                return false;
            router->deletePortMap(*added);
            return true;
        });
    });
}

void addDeleteTheirs(benchmark::State& state) {
    guarded(state, [&] {
        GatewayProcess gw(0);
        TheirGateway their(gw.location());
        exchanges(state, 2, [&] {
            // Both calls must return 0. The && skips the delete when the add fails.
            return UPNP_AddPortMapping(their.control(), their.type(), "20000", "20000", "192.168.1.2",
                                       "bench", "TCP", nullptr, "0") == 0 &&
                   UPNP_DeletePortMapping(their.control(), their.type(), "20000", "TCP", nullptr) == 0;
        });
    });
}

// One full listing per iteration; one more counted listing gives its allocations and the
// peak heap above the level at its start.
template <typename List> void listing(benchmark::State& state, int n, List list) {
    double cpu = processCpuSeconds();
    for (auto _ : state) {
        // The listing must return exactly n entries; any other count skips the benchmark.
        if (list() != n) {
            state.SkipWithError("the listing is incomplete");
            return;
        }
    }
    cpu = processCpuSeconds() - cpu;
    double iterations = static_cast<double>(state.iterations());
    // One more listing with counting on; the peak includes every entry held in the list until the
    // lambda returns.
    AllocCounter::Usage usage = AllocCounter::measure(list);
    state.counters["peak_KB"] = static_cast<double>(usage.peakBytes) / 1024.0;
    state.counters["allocs"] = static_cast<double>(usage.allocations);
    // Counts n+1 exchanges per listing: for the reference loop, n successful requests plus the
    // request at index n whose error ends it. For example, n=100, 20 iterations and 0.2 s give
    // 200000/(20×101) ≈ 99 us.
    state.counters["cpu_us_per_exchange"] = iterations > 0 ? cpu * 1e6 / (iterations * (n + 1)) : 0;
    state.SetItemsProcessed(static_cast<int64_t>(iterations * n));
    // Lets Complexity(oAuto) fit time against the number of mappings.
    state.SetComplexityN(n);
}

void listingOurs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    guarded(state, [&] {
        // Gateway start and client setup run before the timed loop, once per size.
        GatewayProcess gw(n);
        auto router = ourRouter(gw.location());
        listing(state, n, [&] {
            Array<UPnPRouter::PortMapInfo> list;
            router->getPortMaps(list);
            return list.count();
        });
    });
}

void listingTheirs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    guarded(state, [&] {
        GatewayProcess gw(n);
        TheirGateway their(gw.location());
        listing(state, n, [&] {
            // As a client that shows the list keeps it: every entry in the library's own buffers.
            std::vector<TheirEntry> list;
            // There is no upper bound; the loop ends at the first nonzero status, which for a
            // gateway with n mappings comes at index n.
            for (int i = 0;; ++i) {
                TheirEntry e;
                if (theirEntry(their, i, e) != 0)
                    break;
                list.push_back(e);
            }
            return static_cast<int>(list.size());
        });
    });
}

void listingSizes(benchmark::internal::Benchmark* b) {
    // Multiplier 10 over 10..10000 gives sizes 10, 100, 1000 and 10000, reported in milliseconds.
    b->RangeMultiplier(10)->Range(10, 10000)->Complexity(benchmark::oAuto)->Unit(benchmark::kMillisecond);
}

// The exchanges repeat; the listings take long enough to run once.
const int registered = [] {
    // Each "theirs" variant is registered before its "ours" partner; benchmarks run in
    // registration order, which sets the row order of the ratio table.
    for (auto [name, fn] : {std::pair{"exchange/GetGenericPortMappingEntry/theirs", &getEntryTheirs},
                            std::pair{"exchange/GetGenericPortMappingEntry/ours", &getEntryOurs},
                            std::pair{"exchange/AddPortMapping+DeletePortMapping/theirs", &addDeleteTheirs},
                            std::pair{"exchange/AddPortMapping+DeletePortMapping/ours", &addDeleteOurs}})
        benchmark::RegisterBenchmark(name, fn)
            ->UseRealTime()
            ->MeasureProcessCPUTime()
            ->Unit(benchmark::kMicrosecond)
            ->Apply(repeated);
    // No repetitions here, so the reporter compares the single iteration run of each size.
    benchmark::RegisterBenchmark("listing/theirs", &listingTheirs)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Apply(listingSizes);
    benchmark::RegisterBenchmark("listing/ours", &listingOurs)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Apply(listingSizes);
    // The value is unused. Computing it runs the lambda during static initialisation, so the
    // benchmarks are registered before main calls Initialize.
    return 0;
}();

} // namespace
} // namespace vel::bench
