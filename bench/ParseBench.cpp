// SPDX-License-Identifier: MIT
// Parsing the same bytes on both sides: a gateway description and a SOAP reply.
#include "AllocCounter.h"
#include "Inputs.h"
#include "Repeated.h"
#include "SoapReplyReading.h"

#include "base/String.h"
#include "soap/XmlNode.h"
#include "upnp/UPnPDevice.h"

#include <benchmark/benchmark.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vel::bench {
namespace {

// Times `once` (one parse of `text`), then runs it once more counting its heap use.
template <typename Fn> void parse(benchmark::State& state, const std::string& text, Fn once) {
    // Only once() is timed.
    for (auto _ : state)
        once();
    // An extra counted run outside the timed loop, so counting costs the timings nothing.
    AllocCounter::Usage usage = AllocCounter::measure(once);
    state.counters["allocs"] = static_cast<double>(usage.allocations);
    state.counters["peak_KB"] = static_cast<double>(usage.peakBytes) / 1024.0;
    // For example, 1000 iterations of a 102400-byte input report about 100 MB as throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Each UPnPDevice gets the same location before its description is read.
const char* const location = "http://10.77.0.1:5000/rootDesc.xml";

void descriptionXmlOurs(benchmark::State& state, const std::string& text) {
    parse(state, text, [&] {
        XmlNode root;
        // The ours.xml variant measures only building the XML tree; DoNotOptimize keeps the parse
        // result live.
        benchmark::DoNotOptimize(root.parse(text.c_str()));
    });
}

void descriptionReadOurs(benchmark::State& state, const std::string& text) {
    parse(state, text, [&] {
        // What UPnPDevice::load does with the bytes once it has fetched them.
        UPnPDevice device;
        device.location = location;
        device.readDescription(text.c_str());
        // The ours.read variant covers the same bytes plus reading the tree into the device; using
        // the service count keeps that work live.
        benchmark::DoNotOptimize(device.services.count());
    });
}

void descriptionTheirs(benchmark::State& state, const std::string& text) {
    parse(state, text, [&] {
        IGDdatas data;
        // The reference parser fills this struct, so it starts zeroed.
        std::memset(&data, 0, sizeof data);
        parserootdesc(text.data(), static_cast<int>(text.size()), &data);
        benchmark::DoNotOptimize(data.first.controlurl[0]);
    });
}

void soapReplyOurs(benchmark::State& state, const std::string& text) {
    parse(state, text, [&] { benchmark::DoNotOptimize(readSoapReplyOurs(text)); });
}

void soapReplyTheirs(benchmark::State& state, const std::string& text) {
    parse(state, text, [&] { benchmark::DoNotOptimize(readSoapReplyTheirs(text)); });
}

const std::string& large() {
    // At least 100 × 1024 = 102400 bytes. It is generated at the first call, which happens as the
    // benchmark starts and before its timed loop; later calls reuse it.
    static const std::string text = Inputs::largeDescription(100 * 1024);
    return text;
}

const int registered = [] {
    struct Doc {
        const char* name;
        const std::string& (*text)();
    };
    // Each document gets three benchmarks, for example "description/100KB/ours.xml" and
    // "ours.read", both compared with "description/100KB/theirs".
    for (Doc doc : {Doc{"miniupnpd", &Inputs::realDescription}, Doc{"100KB", &large}}) {
        std::string prefix = std::string("description/") + doc.name;
        // The accessor is captured instead of its string, so the fixture is read only when a
        // benchmark runs, not during static initialisation.
        auto text = doc.text;
        benchmark::RegisterBenchmark((prefix + "/theirs").c_str(), [text](benchmark::State& s) {
            descriptionTheirs(s, text());
        })->Apply(repeated);
        benchmark::RegisterBenchmark((prefix + "/ours.xml").c_str(), [text](benchmark::State& s) {
            descriptionXmlOurs(s, text());
        })->Apply(repeated);
        benchmark::RegisterBenchmark((prefix + "/ours.read").c_str(), [text](benchmark::State& s) {
            descriptionReadOurs(s, text());
        })->Apply(repeated);
    }
    benchmark::RegisterBenchmark("soap_reply/miniupnpd/theirs", [](benchmark::State& s) {
        soapReplyTheirs(s, Inputs::realSoapReply());
    })->Apply(repeated);
    benchmark::RegisterBenchmark("soap_reply/miniupnpd/ours", [](benchmark::State& s) {
        soapReplyOurs(s, Inputs::realSoapReply());
    })->Apply(repeated);
    return 0;
}();

} // namespace
} // namespace vel::bench
