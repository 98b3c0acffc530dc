// SPDX-License-Identifier: MIT
#include "cli/Options.h"
#include "cli/Cli.h"
#include "cli/Text.h"
#include "net/IpAddress.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>

namespace vel::cli {

namespace {

// Long options without a short form get values above any character.
enum LongOnly : int {
    // Only this first value is fixed. The rest follow one by one, and each is matched by a case in
    // Cli::parse, so adding an option means adding a row to longOptions and a case there.
    optHost = 256,
    optRemoteHost,
    optDisabled,
    optIgd2,
    optKeep,
    optKeepOnRouter,
    optSavedSet,
    optOnce,
    optCheckInterval,
    optRemoveOnExit,
    optPreferFailure,
    optAnyPort,
    optAddress,
    optFrom,
    optStun,
    optSecretFile,
    optListen,
    optTrustedProxy,
    optFull,
};

// getopt_long returns the last field of the matching row. The all-zero row ends the table for
// getopt_long, and longNameOf stops on it through its null name.
const option longOptions[] = {
    {"router", required_argument, nullptr, 'r'},
    {"url", required_argument, nullptr, 'u'},
    {"search-time", required_argument, nullptr, 't'},
    {"json", no_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"host", required_argument, nullptr, optHost},
    {"description", required_argument, nullptr, 'd'},
    {"lease", required_argument, nullptr, 'l'},
    {"remote-host", required_argument, nullptr, optRemoteHost},
    {"disabled", no_argument, nullptr, optDisabled},
    {"igd2", no_argument, nullptr, optIgd2},
    {"keep", no_argument, nullptr, optKeep},
    {"keep-on-router", no_argument, nullptr, optKeepOnRouter},
    {"saved-set", required_argument, nullptr, optSavedSet},
    {"once", no_argument, nullptr, optOnce},
    {"check-interval", required_argument, nullptr, optCheckInterval},
    {"remove-on-exit", no_argument, nullptr, optRemoveOnExit},
    {"gateway", required_argument, nullptr, 'g'},
    {"prefer-failure", no_argument, nullptr, optPreferFailure},
    {"any-port", no_argument, nullptr, optAnyPort},
    {"address", required_argument, nullptr, optAddress},
    {"from", required_argument, nullptr, optFrom},
    {"stun", required_argument, nullptr, optStun},
    {"secret-file", required_argument, nullptr, optSecretFile},
    {"listen", required_argument, nullptr, optListen},
    {"trusted-proxy", required_argument, nullptr, optTrustedProxy},
    {"full", no_argument, nullptr, optFull},
    {nullptr, 0, nullptr, 0},
};
// Leading ':' tells a missing value apart from an unknown option.
const char* const shortOptions = ":r:u:t:jhVd:l:g:";

// Maps a getopt value back to its spelling for messages. A short option with a long form gets the
// long one, so 'r' gives "--router". A character with no row gets a single dash, so 'x' gives
// "-x".
std::string longNameOf(int value) {
    for (const option& o : longOptions)
        if (o.name && o.val == value)
            return std::string("--") + o.name;
    return std::string("-") + static_cast<char>(value);
}

// minArgs and maxArgs count the positional arguments after the command name. addOptions allows
// --host, --description, --lease, --disabled and --keep. remoteHost allows --remote-host.
struct CommandSpec {
    const char* name;
    size_t minArgs, maxArgs;
    bool addOptions, remoteHost;
};

// Counts for "pinhole" include its subcommand. The range 0 to 2 for "check" still rejects one
// argument, at the PROTOCOL and PORT check in parse.
const CommandSpec commands[] = {
    {"search", 0, 0, false, false}, {"list", 0, 0, false, false},        {"add", 2, 3, true, true},
    {"delete", 2, 2, false, true},  {"external-ip", 0, 0, false, false}, {"saved", 0, 0, false, false},
    {"forget", 2, 2, false, true},  {"check", 0, 2, false, true},        {"keep", 0, 0, false, false},
    {"pinhole", 1, 3, true, true},  {"probe", 2, 3, false, false},       {"probe-server", 0, 0, false, false},
    {"report", 0, 0, false, false},
};

} // namespace

// Works in two phases: every option goes into Options, then the command and its arguments are
// checked against the options given. The first problem returns usageError's code. Otherwise the
// result is exitSuccess, with nothing run yet.
int Cli::parse(int argc, const char* const argv[]) {
    Options& o = *options_;
    // getopt_long permutes its argument vector: give it a copy.
    std::vector<std::string> copies(argv, argv + argc);
    std::vector<char*> args;
    args.reserve(copies.size() + 1);
    for (std::string& a : copies)
        args.push_back(a.data());
    // The trailing null stands in for argv[argc], which getopt_long expects.
    args.push_back(nullptr);

    // Stops getopt_long from printing its own messages. Every problem is reported through
    // usageError instead, which is why shortOptions starts with ':'.
    opterr = 0;
    // With glibc, zero also resets getopt's internal scanning state, not just the index.
    optind = 0; // start afresh: the tests run several command lines in one process
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, args.data(), shortOptions, longOptions, &index);
        if (c == -1)
            break;
        // The token just consumed, used by the error messages. The bounds check keeps the index
        // inside args. For "--json=1" it is "--json=1" itself.
        const std::string given = optind - 1 < argc && optind > 0 ? args[optind - 1] : "";
        std::string value = optarg ? optarg : "";
        switch (c) {
        case ':':
            return usageError("option '" + longNameOf(optopt) + "' needs a value");
        case '?':
            // A known long option written with '=' but taking no value comes back as '?' with
            // optopt set to its value. So "--json=1" gives "option '--json' takes no value", while
            // an unknown long option leaves optopt at 0.
            if (optopt != 0 && given.rfind("--", 0) == 0 && given.find('=') != std::string::npos)
                return usageError("option '" + longNameOf(optopt) + "' takes no value");
            // An unknown short option such as "-x" sets optopt to its character and gives "unknown
            // option '-x'".
            if (optopt != 0 && given.rfind("--", 0) != 0)
                return usageError("unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
            // An unknown long option is shown without its value: "--bogus=3" gives "unknown option
            // '--bogus'".
            return usageError("unknown option '" + given.substr(0, given.find('=')) + "'");
        case 'r':
            o.router = value;
            break;
        case 'u':
            if (value.rfind("http://", 0) != 0)
                return usageError("the description URL must start with http://");
            o.url = value;
            break;
        case 't': {
            // parseNumber yields nothing for text outside the range from 1 to maxSearchSeconds, or
            // for text that is not a whole number.
            auto n = parseNumber(value, 1, maxSearchSeconds);
            if (!n)
                return usageError("the search time must be a whole number of seconds from 1 to " +
                                  std::to_string(maxSearchSeconds));
            o.searchSeconds = *n;
            break;
        }
        case 'j':
            o.json = true;
            break;
        case 'h':
            o.help = true;
            break;
        case 'V':
            o.version = true;
            break;
        case optHost:
            if (!isIPv4(value))
                return usageError("the internal host must be an IPv4 address such as 192.168.1.20");
            o.host = value;
            break;
        case 'd':
            o.description = value;
            break;
        case 'l':
            // parseLease takes plain seconds or a suffixed number, and per the message 0 stands
            // for unlimited.
            o.lease = parseLease(value);
            if (!o.lease)
                return usageError("the lease must be seconds, or a number with s, m, h or d (0: unlimited)");
            break;
        case optRemoteHost:
            // Checked once the command is known: a pinhole's remote host is IPv6.
            o.remoteHost = value;
            break;
        case optDisabled:
            o.disabled = true;
            break;
        case optIgd2:
            o.igd2 = true;
            break;
        case optKeep:
            o.keep = true;
            break;
        case optKeepOnRouter:
            o.keepOnRouter = true;
            break;
        case optSavedSet:
            // "--saved-set=" reaches here with an empty value.
            if (value.empty())
                return usageError("--saved-set needs a file name");
            o.savedSet = value;
            break;
        case optOnce:
            o.once = true;
            break;
        case optCheckInterval:
            o.checkInterval = parseNumber(value, 1, 86400);
            if (!o.checkInterval)
                return usageError("the check interval must be a whole number of seconds from 1 to 86400");
            break;
        case optRemoveOnExit:
            o.removeOnExit = true;
            break;
        case 'g': {
            auto address = IpAddress::parse(value);
            // An unspecified address is rejected as well. The stored form is the parser's own
            // text, not the raw input.
            if (!address || address->isUnspecified())
                return usageError("the gateway must be an IPv4 or IPv6 address");
            o.gateway = address->text();
            break;
        }
        case optPreferFailure:
            o.preferFailure = true;
            break;
        case optAnyPort:
            o.anyPort = true;
            break;
        case optFull:
            o.full = true;
            break;
        case optAddress: {
            auto address = IpAddress::parse(value);
            // Only IPv6 is accepted here, since the value is the internal address of a pinhole.
            if (!address || address->isV4() || address->isUnspecified())
                return usageError("--address must be an IPv6 address");
            o.address = address->text();
            break;
        }
        case optFrom:
            if (value.rfind("http://", 0) != 0)
                return usageError("the probe server's URL must start with http://");
            o.from = value;
            break;
        case optStun:
            if (value.empty())
                return usageError("--stun needs HOST[:PORT]");
            // --stun may be repeated, and each use adds a server in the order given.
            o.stun.push_back(value);
            break;
        case optSecretFile:
            o.secretFile = value;
            break;
        case optListen:
            // The format is not checked here. ProbeServer::open fails with EINVAL on a bad value,
            // and probeServer turns that into a usage error.
            o.listen.push_back(value);
            break;
        case optTrustedProxy: {
            auto address = IpAddress::parse(value);
            if (!address)
                return usageError("--trusted-proxy must be an IPv4 or IPv6 address");
            // probeServer parses these strings again and dereferences the result, relying on this
            // check.
            o.trustedProxies.push_back(address->text());
            break;
        }
        default:
            // Reached by any value getopt_long returns that no case above handles.
            return usageError("unknown option '" + given + "'");
        }
    }
    // Help and version need no command, so "--help" alone succeeds.
    if (o.help || o.version)
        return exitSuccess;
    // After getopt_long has permuted args, the non-option words sit from optind to argc. The min
    // keeps the start from passing the end.
    std::vector<std::string> positional(args.begin() + std::min(optind, argc), args.begin() + argc);
    if (positional.empty())
        return usageError("no command given");
    o.command = positional.front();
    o.args.assign(positional.begin() + 1, positional.end());

    // A plain scan; the names in commands are distinct, so at most one matches.
    const CommandSpec* command = nullptr;
    for (const auto& c : commands)
        if (o.command == c.name)
            command = &c;
    if (!command)
        return usageError("unknown command '" + o.command + "'");
    // This runs before the pinhole branch, so "pinhole" is also held to three arguments.
    if (o.args.size() > command->maxArgs)
        return usageError("too many arguments for '" + o.command + "'");
    // A pinhole has its own rules in parsePinhole; none of the checks below apply to it.
    if (o.command == "pinhole")
        return parsePinhole();
    // One argument alone is a protocol without a port and never valid. "check" and "check tcp 80"
    // pass, while "check tcp" fails.
    if (o.args.size() < command->minArgs || o.args.size() == 1)
        return usageError("'" + o.command + "' needs PROTOCOL and PORT");
    // An empty "--remote-host=" is let through unchecked.
    if (o.remoteHost && !o.remoteHost->empty() && !isIPv4(*o.remoteHost))
        return usageError("the remote host must be an IPv4 address");
    // From here each check rejects an option given to a command that does not use it, or two
    // options that exclude each other. The first one that fails decides the message.
    if (o.address)
        return usageError("--address belongs to 'pinhole add'");
    if (o.from && o.command != "check" && o.command != "probe")
        return usageError("--from belongs to 'check' and 'probe'");
    if (!o.stun.empty() && o.command != "check")
        return usageError("--stun belongs to 'check'");
    if ((!o.listen.empty() || !o.trustedProxies.empty()) && o.command != "probe-server")
        return usageError("--listen and --trusted-proxy belong to 'probe-server'");
    if (o.secretFile && o.command != "check" && o.command != "probe" && o.command != "probe-server")
        return usageError("--secret-file belongs to 'check', 'probe' and 'probe-server'");
    if ((o.preferFailure || o.anyPort) && o.command != "add")
        return usageError("--prefer-failure and --any-port belong to 'add'");
    if (o.gateway && (o.url || o.router))
        return usageError("--gateway excludes --url and --router");
    if (!command->addOptions && (o.host || o.description || o.lease || o.disabled || o.keep))
        return usageError("--host, --description, --lease, --disabled and --keep belong to 'add'");
    if (!command->remoteHost && o.remoteHost)
        return usageError("--remote-host belongs to 'add', 'delete', 'check' and 'forget'");
    if (o.full && o.command != "report")
        return usageError("--full belongs to 'report'");
    if (o.keepOnRouter && o.command != "forget")
        return usageError("--keep-on-router belongs to 'forget'");
    // The long-running options of 'keep' only make sense there.
    if (o.command != "keep" && (o.once || o.checkInterval || o.removeOnExit))
        return usageError("--once, --check-interval and --remove-on-exit belong to 'keep'");
    if (o.once && o.removeOnExit)
        return usageError("--remove-on-exit and --once exclude each other");
    // 'keep' takes its routers from the saved set, so it refuses options that choose or describe a
    // single router.
    if (o.command == "keep" && (o.url || o.router || o.json))
        return usageError("'keep' takes its routers from the saved set: no --url, --router or --json");
    if (o.url && o.router)
        return usageError("--url and --router exclude each other");
    // The first argument is the protocol and every later one a port. "add tcp 8080 80" checks tcp,
    // then 8080 and 80.
    if (!o.args.empty()) {
        if (!parseProtocol(o.args[0]))
            return usageError("the protocol must be tcp or udp, not '" + o.args[0] + "'");
        for (size_t i = 1; i < o.args.size(); ++i)
            if (!parsePort(o.args[i]))
                return usageError("'" + o.args[i] + "' is not a port (1 to 65535)");
    }
    return exitSuccess;
}

// args[0] is the subcommand, and the counts in subcommands include it. "pinhole delete 42" has two
// arguments and takes the ID path; "pinhole delete tcp 80" has three.
int Cli::parsePinhole() {
    Options& o = *options_;
    static const struct {
        const char* name;
        size_t minArgs, maxArgs;
    } subcommands[] = {{"add", 3, 3}, {"delete", 2, 3}, {"list", 1, 1}, {"check", 3, 3}};
    const std::string& sub = o.args.front();
    const auto* spec = std::find_if(std::begin(subcommands), std::end(subcommands),
                                    [&](const auto& s) { return sub == s.name; });
    if (spec == std::end(subcommands))
        return usageError("'pinhole' takes add, delete, list or check, not '" + sub + "'");
    // The message depends on the subcommand, since 'delete' alone also accepts an ID.
    if (o.args.size() < spec->minArgs || o.args.size() > spec->maxArgs)
        return usageError(sub == "list" ? "'pinhole list' takes no arguments"
                          : sub == "delete" ? "'pinhole delete' needs PROTOCOL and PORT, or the pinhole's ID"
                                            : "'pinhole " + sub + "' needs PROTOCOL and PORT");
    // Options of port mappings that a pinhole has no use for are refused for every subcommand.
    if (o.host || o.description || o.disabled || o.preferFailure || o.anyPort)
        return usageError("'pinhole' takes --lease, --remote-host, --address and --keep, and no other mapping option");
    if (sub != "add" && (o.lease || o.remoteHost || o.address || o.keep))
        return usageError("--lease, --remote-host, --address and --keep belong to 'pinhole add'");
    // Unlike a port mapping, 0 (unlimited) is outside this range, so a pinhole always gets a lease
    // from 1 s to 1 d.
    if (o.lease && (*o.lease < 1 || *o.lease > 86400))
        return usageError("a pinhole's lease must be 1 s to 1 d");
    if (o.remoteHost && !o.remoteHost->empty()) {
        auto remote = IpAddress::parse(*o.remoteHost);
        if (!remote || remote->isV4())
            return usageError("a pinhole's remote host must be an IPv6 address");
        // The parsed address replaces what was typed with the parser's text form.
        o.remoteHost = remote->text();
    }
    if (o.gateway && (o.url || o.router))
        return usageError("--gateway excludes --url and --router");
    // Only 'delete' can have two arguments here, since list has one and add and check have three;
    // the second is then an ID from 0 to 65535.
    if (o.args.size() == 2) { // delete ID
        if (!parseNumber(o.args[1], 0, 65535))
            return usageError("'" + o.args[1] + "' is not a pinhole ID (0 to 65535)");
        return exitSuccess;
    }
    // Three arguments mean PROTOCOL and PORT after the subcommand.
    if (o.args.size() == 3) {
        if (!parseProtocol(o.args[1]))
            return usageError("the protocol must be tcp or udp, not '" + o.args[1] + "'");
        if (!parsePort(o.args[2]))
            return usageError("'" + o.args[2] + "' is not a port (1 to 65535)");
    }
    return exitSuccess;
}

} // namespace vel::cli
