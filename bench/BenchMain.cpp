// SPDX-License-Identifier: MIT
// Runs every benchmark, then prints each of our figures as a ratio to the reference
// library's figure for the same input: "x/ours[.variant]" is paired with "x/theirs".
// Benchmarks that repeat are compared by their medians.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One run's figures as the ratio table needs them; RatioReporter stores them under the run's name.
struct Figures {
    double realTime = 0; // per iteration, in the run's time unit
    double cpuTime = 0;
    std::map<std::string, double> counters;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colour is used only when stdout is a terminal.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        // The normal console table is printed first; the loop below only records figures for
        // printRatios.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            // A benchmark with repetitions is judged by its median; without, by its one run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Mean and spread aggregates are skipped; only single iterations and medians are kept.
            if (run.run_type != Run::RT_Iteration && !median)
                continue;
            Figures f;
            f.realTime = run.GetAdjustedRealTime();
            f.cpuTime = run.GetAdjustedCPUTime();
            for (const auto& [name, counter] : run.counters)
                f.counters[name] = counter.value;
            // A median has the same run_name as the repetitions it summarises, so it is stored
            // under the same key and replaces them.
            std::string name = run.run_name.str();
            // order_ keeps names in the order they were first seen, so the ratio table follows run
            // order instead of the map's alphabetical order.
            if (!figures_.count(name))
                order_.push_back(name);
            // An iteration run overwrites the entry only until a median has arrived for that name.
            // Without repetitions, the single run stays in place; once a median is stored, later
            // runs cannot replace it.
            if (median || !medians_.count(name))
                figures_[name] = f;
            if (median)
                medians_.insert(name);
        }
    }

    void printRatios() const {
        // Matches "/ours" plus an optional dot-and-letters variant. For example,
        // "description/100KB/ours.read" pairs with "description/100KB/theirs", and
        // "listing/ours/100" pairs with "listing/theirs/100", because only the matched part is
        // replaced.
        static const std::regex ours("/ours(\\.[A-Za-z]+)?");
        std::printf("\nRatios ours/theirs (below 1: we use less; time is wall time, CPU is process CPU)\n");
        std::printf("%-62s %8s %8s %8s %8s\n", "benchmark", "time", "CPU", "allocs", "peak");
        for (const std::string& name : order_) {
            if (!std::regex_search(name, ours))
                continue;
            std::string partner = std::regex_replace(name, ours, "/theirs");
            auto theirs = figures_.find(partner);
            // A row whose partner never reported, for example because it was skipped or filtered
            // out, prints nothing.
            if (theirs == figures_.end())
                continue;
            const Figures& a = figures_.at(name);
            const Figures& b = theirs->second;
            std::printf("%-62s %8s %8s %8s %8s\n", name.c_str(), ratio(a.realTime, b.realTime).c_str(),
                        ratio(a.cpuTime, b.cpuTime).c_str(), counterRatio(a, b, "allocs").c_str(),
                        counterRatio(a, b, "peak_KB").c_str());
        }
    }

private:
    static std::string ratio(double a, double b) {
        // A zero or negative denominator prints the numerator as "37:0" instead of dividing.
        // Otherwise, 3.4 against 1.7 prints "2.00".
        if (b <= 0) {
            char text[32];
            std::snprintf(text, sizeof text, "%.0f:0", a);
            return text;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", a / b);
        return text;
    }

    // Returns "-" when either side lacks the counter. The exchange benchmarks record no peak_KB,
    // so their peak column shows "-".
    static std::string counterRatio(const Figures& a, const Figures& b, const char* name) {
        auto x = a.counters.find(name);
        auto y = b.counters.find(name);
        if (x == a.counters.end() || y == b.counters.end())
            return "-";
        return ratio(x->second, y->second);
    }

    std::vector<std::string> order_;
    std::map<std::string, Figures> figures_;
    // Names whose median has arrived; this blocks later iteration runs from overwriting the median
    // in figures_.
    std::set<std::string> medians_;
};

} // namespace

int main(int argc, char** argv) {
    // The reference library writes to sockets without MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        // Printed only after every benchmark has run, so both members of each pair are present.
        reporter.printRatios();
        benchmark::Shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
