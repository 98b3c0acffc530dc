// SPDX-License-Identifier: MIT
#pragma once

// Runs velmora-cli in process with its output captured, and a gateway to run it against.

#include "cli/Cli.h"
#include "support/FakeGateway.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace vel::test {

using nlohmann::json;

// Bundles what one CLI run left behind: its exit code and everything written to each stream. doc()
// parses the captured stdout as JSON, so it throws on any run whose output is text.
struct Result {
    int code = -1;
    std::string out;
    std::string err;
    json doc() const { return json::parse(out); }
};

// Rewinds first because the CLI leaves the position at the end of what it wrote. Then closes the
// file, so each stream can be read only once.
inline std::string readAll(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Prepends the program name as argv[0] and ends argv with a null; argc counts the names only.
// Setting terminal marks stderr as a terminal, which is what lets progress lines appear.
inline Result runCli(std::vector<std::string> args, bool terminal = false) {
    args.insert(args.begin(), "velmora-cli");
    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    vel::cli::Streams io;
    io.out = std::tmpfile();
    io.err = std::tmpfile();
    io.errIsTerminal = terminal;
    Result r;
    {
        vel::cli::Cli cli(io);
        r.code = cli.run(static_cast<int>(args.size()), argv.data());
    }
    r.out = readAll(io.out);
    r.err = readAll(io.err);
    return r;
}

// A gateway with one WANIPConnection:1 service, so that every action goes to one table.
struct Gateway : FakeGateway {
    explicit Gateway(const std::string& name = "Fake Gateway", const std::string& external = "11.22.33.44",
                     const std::string& uuid = FakeGateway::udn) {
        std::string d = description({service(ipType, ipPath)}, "", name);
        // Swaps only the first occurrence of the default UDN for the requested one; passing the
        // default leaves the description unchanged.
        d.replace(d.find(FakeGateway::udn), std::string(FakeGateway::udn).size(), uuid);
        setDescription(d);
        setExternalIP(ipPath, external);
    }
    // Points the CLI straight at this gateway's description, so no discovery is run.
    std::vector<std::string> url() const { return {"-u", location()}; }
};

// Takes a by value and appends b to it.
inline std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace vel::test
