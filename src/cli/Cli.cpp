#include "cli/Cli.h"

#include "base/Exceptions.h"
#include "cli/Keep.h"
#include "cli/Progress.h"
#include "cli/Text.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPFailure.h"
#include "upnp/UPnPRouter.h"
#include "upnp/UPnPService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace vel::cli {

struct Cli::Options {
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> router;
    std::optional<std::string> url;
    int searchSeconds = defaultSearchSeconds;
    bool igd2 = false;
    bool json = false;
    bool help = false;
    bool version = false;
    std::optional<std::string> host;
    std::optional<std::string> description;
    std::optional<int> lease;
    std::optional<std::string> remoteHost;
    bool disabled = false;
};

namespace {

const char* const program = "velmora-cli";
const char* const defaultDescription = "velmora-cli";

const char* const usageText =
    R"(Usage: velmora-cli [OPTIONS] COMMAND [ARGUMENTS]

Manages the port mappings of UPnP Internet gateway devices (home routers).

Commands:
  search                     list every gateway that answers: number, friendly name,
                             external address, this computer's address towards it,
                             description location and connection services
  list                       list the port mappings of one gateway
  add PROTOCOL PORT [INTERNAL-PORT]
                             map external PORT (PROTOCOL tcp or udp) to INTERNAL-PORT
                             (default: PORT) of this computer, or of --host
  delete PROTOCOL PORT       delete the mapping of external PORT
  external-ip                print the external address of one gateway
  keep [--once] [--saved FILE] [--check-interval SECONDS] [--remove-on-exit]
                             keep the saved mappings on their routers (see
                             'velmora-cli keep --help')

Choosing the gateway:
  -r, --router WHICH         its number as search lists it, its friendly name, or an
                             address (the host of its description or its external
                             address); default: the first that answers
  -u, --url URL              use the device description at URL and do not search
  -t, --search-time SECONDS  how long to search, 1 to 60 (default 2)
      --igd2                 also find version 2 gateways (InternetGatewayDevice:2)
                             and use their WANIPConnection:2 services

Mapping options:
      --host ADDRESS         internal host of add (default: this computer's address
                             towards the gateway)
  -d, --description TEXT     description of the mapping (add; default "velmora-cli")
  -l, --lease TIME           lease in seconds, or a number with s, m, h or d
                             (add; default 0, unlimited)
      --remote-host ADDRESS  only traffic from this host (add, delete; default any)
      --disabled             add the mapping disabled

Output:
  -j, --json                 write one JSON document to standard output, errors included
  -h, --help                 show this help and exit
  -V, --version              show the version and exit

Exit status:
  0  success
  1  the gateway refused the action (UPnP error code, name and reason on standard error)
  2  bad usage
  3  no gateway found, none matches --router, or it offers no WAN connection service
  4  network failure: the gateway could not be reached or gave no usable answer

See velmora-cli(1) for more.
)";

const char* kindName(UPnPFailure::Kind kind) {
    switch (kind) {
    case UPnPFailure::none:
        return "none";
    case UPnPFailure::fault:
        return "fault";
    case UPnPFailure::refused:
        return "refused";
    case UPnPFailure::timedOut:
        return "timedOut";
    case UPnPFailure::notUPnP:
        return "notUPnP";
    case UPnPFailure::unreachable:
        return "unreachable";
    case UPnPFailure::noService:
        return "noService";
    }
    return "unknown";
}

// The host part of "http://host:port/path".
std::string hostOf(const std::string& url) {
    auto scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    return rest.substr(0, rest.find(':'));
}

std::string str(const String& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

Json mappingJson(const UPnPRouter::PortMapInfo& m) {
    Json j = Json::object();
    j.set("protocol", str(m.protocolName()));
    j.set("externalPort", m.externalPort);
    j.set("internalClient", str(m.internalClient));
    j.set("internalPort", m.internalPort);
    j.set("remoteHost", str(m.remoteHost));
    j.set("enabled", m.enabled);
    j.set("leaseDuration", m.leaseDuration);
    j.set("lease", leaseText(m.leaseDuration));
    j.set("description", str(m.description));
    return j;
}

// Columns as wide as their widest cell, two spaces apart; the last one is not padded.
std::string table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    std::string text;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 < row.size())
                text.append(widths[i] - row[i].size() + 2, ' ');
        }
        text += '\n';
    }
    return text;
}

struct OptionSpec {
    char shortName;
    const char* longName;
    bool takesValue;
};

const OptionSpec optionSpecs[] = {
    {'r', "router", true}, {'u', "url", true},       {'t', "search-time", true}, {'j', "json", false},
    {'h', "help", false},  {'V', "version", false},  {0, "host", true},          {'d', "description", true},
    {'l', "lease", true},  {0, "remote-host", true}, {0, "disabled", false},     {0, "igd2", false},
};

} // namespace

Cli::Cli(const Streams& io) : io_(io), options_(std::make_unique<Options>()) {}

Cli::~Cli() = default;

const char* Cli::usage() {
    return usageText;
}

int Cli::run(int argc, const char* const argv[]) {
    if (argc > 1 && std::strcmp(argv[1], "keep") == 0)
        return runKeep(io_, argc - 1, argv + 1);
    int code = parse(argc, argv);
    if (code != exitSuccess)
        return code;
    if (options_->help) {
        std::fputs(usageText, io_.out);
        return exitSuccess;
    }
    if (options_->version) {
        std::fprintf(io_.out, "%s %s\n", program, VELMORA_VERSION);
        return exitSuccess;
    }
    try {
        return execute();
    } catch (SocketException& e) {
        return fail(exitNetwork, std::string("network failure: ") + std::strerror(e.code()));
    } catch (Exception&) {
        return fail(exitNetwork, "the gateway could not be reached or gave no usable answer");
    }
}

int Cli::parse(int argc, const char* const argv[]) {
    Options& o = *options_;
    std::vector<std::string> positional;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        const OptionSpec* spec = nullptr;
        std::optional<std::string> value;
        if (arg[1] == '-') {
            std::string name = arg.substr(2);
            auto eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            }
            for (const auto& s : optionSpecs)
                if (name == s.longName)
                    spec = &s;
        } else {
            for (const auto& s : optionSpecs)
                if (s.shortName != 0 && arg[1] == s.shortName)
                    spec = &s;
            if (spec && arg.size() > 2) {
                if (!spec->takesValue)
                    return usageError("option '-" + std::string(1, arg[1]) + "' takes no value");
                value = arg.substr(2);
            }
        }
        if (!spec)
            return usageError("unknown option '" + arg + "'");
        std::string shown = std::string("--") + spec->longName;
        if (spec->takesValue && !value) {
            if (i + 1 >= argc)
                return usageError("option '" + shown + "' needs a value");
            value = argv[++i];
        } else if (!spec->takesValue && value) {
            return usageError("option '" + shown + "' takes no value");
        }
        std::string name = spec->longName;
        if (name == "router") {
            o.router = *value;
        } else if (name == "url") {
            if (value->rfind("http://", 0) != 0)
                return usageError("the description URL must start with http://");
            o.url = *value;
        } else if (name == "search-time") {
            auto n = parseNumber(*value, 1, maxSearchSeconds);
            if (!n)
                return usageError("the search time must be a whole number of seconds from 1 to " +
                                  std::to_string(maxSearchSeconds));
            o.searchSeconds = *n;
        } else if (name == "json") {
            o.json = true;
        } else if (name == "help") {
            o.help = true;
        } else if (name == "version") {
            o.version = true;
        } else if (name == "host") {
            if (!isIPv4(*value))
                return usageError("the internal host must be an IPv4 address such as 192.168.1.20");
            o.host = *value;
        } else if (name == "description") {
            o.description = *value;
        } else if (name == "lease") {
            o.lease = parseLease(*value);
            if (!o.lease)
                return usageError("the lease must be seconds, or a number with s, m, h or d (0: unlimited)");
        } else if (name == "remote-host") {
            if (!value->empty() && !isIPv4(*value))
                return usageError("the remote host must be an IPv4 address");
            o.remoteHost = *value;
        } else if (name == "disabled") {
            o.disabled = true;
        } else if (name == "igd2") {
            o.igd2 = true;
        }
    }
    if (o.help || o.version)
        return exitSuccess;
    if (positional.empty())
        return usageError("no command given");
    o.command = positional.front();
    o.args.assign(positional.begin() + 1, positional.end());

    struct CommandSpec {
        const char* name;
        size_t minArgs, maxArgs;
        bool addOptions, remoteHost;
    };
    static const CommandSpec commands[] = {
        {"search", 0, 0, false, false}, {"list", 0, 0, false, false},        {"add", 2, 3, true, true},
        {"delete", 2, 2, false, true},  {"external-ip", 0, 0, false, false},
    };
    const CommandSpec* command = nullptr;
    for (const auto& c : commands)
        if (o.command == c.name)
            command = &c;
    if (!command)
        return usageError("unknown command '" + o.command + "'");
    if (o.args.size() < command->minArgs)
        return usageError("'" + o.command + "' needs PROTOCOL and PORT");
    if (o.args.size() > command->maxArgs)
        return usageError("too many arguments for '" + o.command + "'");
    if (!command->addOptions && (o.host || o.description || o.lease || o.disabled))
        return usageError("--host, --description, --lease and --disabled belong to 'add'");
    if (!command->remoteHost && o.remoteHost)
        return usageError("--remote-host belongs to 'add' and 'delete'");
    if (o.url && o.router)
        return usageError("--url and --router exclude each other");
    if (command->minArgs > 0) {
        if (!parseProtocol(o.args[0]))
            return usageError("the protocol must be tcp or udp, not '" + o.args[0] + "'");
        for (size_t i = 1; i < o.args.size(); ++i)
            if (!parsePort(o.args[i]))
                return usageError("'" + o.args[i] + "' is not a port (1 to 65535)");
    }
    return exitSuccess;
}

int Cli::execute() {
    const std::string& c = options_->command;
    if (c == "search")
        return search();
    if (c == "list")
        return list();
    if (c == "add")
        return add();
    if (c == "delete")
        return remove();
    return externalAddress();
}

int Cli::usageError(const std::string& message) {
    std::fprintf(io_.err, "%s: %s\nTry '%s --help' for more information.\n", program, message.c_str(),
                 program);
    if (options_->json) {
        Json detail = Json::object();
        detail.set("exitCode", static_cast<int>(exitUsage));
        detail.set("message", message);
        Json doc = Json::object();
        doc.set("error", std::move(detail));
        std::fputs(doc.dump().c_str(), io_.out);
    }
    return exitUsage;
}

int Cli::fail(int code, const std::string& message, Json detail) {
    std::fprintf(io_.err, "%s: %s\n", program, printable(message).c_str());
    if (options_->json) {
        detail.set("exitCode", code);
        detail.set("message", message);
        Json doc = Json::object();
        doc.set("error", std::move(detail));
        std::fputs(doc.dump().c_str(), io_.out);
    }
    return code;
}

int Cli::failAction(const std::string& what, const UPnPFailure& failure) {
    Json detail = Json::object();
    detail.set("kind", kindName(failure.kind));
    switch (failure.kind) {
    case UPnPFailure::fault: {
        std::string name = upnpErrorName(failure.code);
        std::string reason = upnpErrorReason(failure.code);
        std::string gateway = str(failure.description);
        std::string message = what + ": the gateway refused it with error " + std::to_string(failure.code);
        message += name.empty() ? " (not a standard code)" : " " + name;
        if (!reason.empty())
            message += ": " + reason;
        if (!gateway.empty() && gateway != name)
            message += " (gateway says \"" + gateway + "\")";
        detail.set("code", failure.code);
        detail.set("name", name);
        detail.set("reason", reason);
        detail.set("gatewayDescription", gateway);
        if (failure.httpStatus != 0)
            detail.set("httpStatus", failure.httpStatus);
        return fail(exitRefused, message, std::move(detail));
    }
    case UPnPFailure::noService:
        // Without a local address the gateway was not reachable; otherwise it has nothing to take it.
        return fail(failure.noLocalAddress ? exitNetwork : exitNoRouter, what + ": " + str(failure.text()),
                    std::move(detail));
    case UPnPFailure::none:
        return fail(exitNetwork, what + ": the gateway gave no usable answer", std::move(detail));
    default:
        if (failure.httpStatus != 0)
            detail.set("httpStatus", failure.httpStatus);
        return fail(exitNetwork, what + ": " + str(failure.text()), std::move(detail));
    }
}

int Cli::finish(const Json& document, const std::string& text) {
    if (options_->json)
        std::fputs(document.dump().c_str(), io_.out);
    else
        std::fputs(text.c_str(), io_.out);
    if (std::fflush(io_.out) != 0 || std::ferror(io_.out))
        return fail(exitNetwork, std::string("cannot write the output: ") + std::strerror(errno));
    return exitSuccess;
}

int Cli::findRouters() {
    const Options& o = *options_;
    routers_.clear();
    SearchOptions searchOptions;
    searchOptions.igd2 = o.igd2;
    if (o.url) {
        auto device = std::make_unique<UPnPDevice>();
        try {
            device->load(o.url->c_str());
        } catch (SocketException& e) {
            return fail(exitNetwork,
                        "cannot read the description at " + *o.url + ": " + std::strerror(e.code()));
        } catch (Exception&) {
            return fail(exitNoRouter, "no device description at " + *o.url);
        }
        auto router = std::make_unique<UPnPRouter>(device.release(), searchOptions);
        router->init();
        routers_.push_back(std::move(router));
        return exitSuccess;
    }
    Array<UPnPRouter*> found;
    try {
        Progress progress(io_.err, io_.errIsTerminal, "Searching for gateways");
        vel::findRouters(found, o.searchSeconds, searchOptions);
    } catch (SocketException& e) {
        return fail(exitNetwork, std::string("the search failed: ") + std::strerror(e.code()));
    }
    for (UPnPRouter* r : found)
        routers_.emplace_back(r);
    if (routers_.empty())
        return fail(exitNoRouter, "no gateway answered within " + std::to_string(o.searchSeconds) + " s");
    return exitSuccess;
}

int Cli::chooseRouter() {
    int code = findRouters();
    if (code != exitSuccess)
        return code;
    const Options& o = *options_;
    if (o.url) {
        router_ = routers_.front().get();
        routerIndex_ = 0;
        return exitSuccess;
    }
    if (!o.router) {
        router_ = routers_.front().get();
        routerIndex_ = 1;
        if (routers_.size() > 1)
            std::fprintf(io_.err, "%s: %zu gateways answered; using 1, %s (choose with --router)\n", program,
                         routers_.size(), printable(routerLabel(*router_)).c_str());
        return exitSuccess;
    }
    const std::string& which = *o.router;
    if (auto n = parseNumber(which, 1, 1 << 20)) {
        if (static_cast<size_t>(*n) > routers_.size())
            return fail(exitNoRouter, "there is no gateway " + which + ": " +
                                          std::to_string(routers_.size()) + " answered");
        routerIndex_ = *n;
        router_ = routers_[*n - 1].get();
        return exitSuccess;
    }
    std::vector<int> matches;
    for (size_t i = 0; i < routers_.size(); ++i) {
        UPnPRouter& r = *routers_[i];
        if (equalsIgnoreCase(r.friendlyName().c_str(), which.c_str()) ||
            hostOf(r.device()->location.c_str()) == which)
            matches.push_back(static_cast<int>(i));
    }
    if (matches.empty() && isIPv4(which)) {
        for (size_t i = 0; i < routers_.size(); ++i) {
            Array<String> addresses;
            routers_[i]->getExternalIPAddress().split(',', addresses, true);
            for (const String& a : addresses)
                if (a == which.c_str())
                    matches.push_back(static_cast<int>(i));
        }
    }
    if (matches.empty())
        return fail(exitNoRouter, "no gateway matches '" + which + "'");
    if (matches.size() > 1)
        return usageError("'" + which + "' matches " + std::to_string(matches.size()) +
                          " gateways; choose one by its number (see '" + program + " search')");
    routerIndex_ = matches.front() + 1;
    router_ = routers_[matches.front()].get();
    return exitSuccess;
}

int Cli::chooseUsableRouter() {
    int code = chooseRouter();
    if (code != exitSuccess || router_->connectionServices().count() > 0)
        return code;
    std::string message = "the gateway " + routerLabel(*router_) + " offers no WAN connection service";
    if (router_->needsIGD2())
        message += " of version 1; it has version 2 services: try --igd2";
    return fail(exitNoRouter, message);
}

std::string Cli::routerLabel(UPnPRouter& router) const {
    return "\"" + str(router.friendlyName()) + "\" at " + str(router.device()->location);
}

Json Cli::routerJson(int index, UPnPRouter& router, bool withDetails) {
    Json j = Json::object();
    j.set("index", index > 0 ? Json(index) : Json());
    j.set("friendlyName", str(router.friendlyName()));
    j.set("location", str(router.device()->location));
    if (withDetails) {
        String external = router.getExternalIPAddress();
        j.set("externalAddress", external.isEmpty() ? Json() : Json(str(external)));
        String local = router.getLocalIP();
        j.set("localAddress", local.isEmpty() ? Json() : Json(str(local)));
        Json services = Json::array();
        for (UPnPService* s : router.connectionServices()) {
            Json service = Json::object();
            service.set("serviceType", str(s->serviceType));
            service.set("controlURL", str(s->controlURL));
            services.push(std::move(service));
        }
        j.set("services", std::move(services));
    }
    return j;
}

int Cli::search() {
    // With --router the listing narrows to the gateway it names.
    int code = options_->router ? chooseRouter() : findRouters();
    if (code != exitSuccess)
        return code;
    Json list = Json::array();
    std::string text;
    for (size_t i = 0; i < routers_.size(); ++i) {
        UPnPRouter& r = *routers_[i];
        if (router_ && router_ != &r)
            continue;
        int index = options_->url ? 0 : static_cast<int>(i) + 1;
        list.push(routerJson(index, r, true));
        String external = r.getExternalIPAddress();
        String local = r.getLocalIP();
        text += (index > 0 ? std::to_string(index) : std::string("-")) + "  " +
                printable(str(r.friendlyName())) + "\n";
        text +=
            "   external address  " + (external.isEmpty() ? std::string("unknown") : str(external)) + "\n";
        text += "   local address     " + (local.isEmpty() ? std::string("unknown") : str(local)) + "\n";
        text += "   description       " + printable(str(r.device()->location)) + "\n";
        if (r.connectionServices().count() == 0)
            text += "   services          none\n";
        bool first = true;
        for (UPnPService* s : r.connectionServices()) {
            text += first ? "   services          " : "                     ";
            text += printable(str(s->serviceType)) + "  " + printable(str(s->controlURL)) + "\n";
            first = false;
        }
    }
    Json doc = Json::object();
    doc.set("routers", std::move(list));
    return finish(doc, text);
}

int Cli::list() {
    int code = chooseUsableRouter();
    if (code != exitSuccess)
        return code;
    Array<UPnPRouter::PortMapInfo> maps;
    {
        Progress progress(io_.err, io_.errIsTerminal,
                          "Listing the mappings of " + printable(str(router_->friendlyName())));
        router_->getPortMaps(maps);
    }
    const UPnPFailure& failure = router_->lastFailure();
    if (failure)
        return failAction("cannot list the mappings", failure);

    Json mappings = Json::array();
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"PROTOCOL", "EXTERNAL", "INTERNAL", "REMOTE HOST", "ENABLED", "LEASE", "DESCRIPTION"});
    for (const auto& m : maps) {
        mappings.push(mappingJson(m));
        rows.push_back({str(m.protocolName()), std::to_string(m.externalPort),
                        printable(str(m.internalClient)) + ":" + std::to_string(m.internalPort),
                        m.remoteHost.isEmpty() ? "any" : printable(str(m.remoteHost)),
                        m.enabled ? "yes" : "no", leaseText(m.leaseDuration), printable(str(m.description))});
    }
    std::string text = printable(routerLabel(*router_)) + "\n";
    if (maps.count() == 0)
        text += "no port mappings\n";
    else
        text += table(rows);
    Json doc = Json::object();
    doc.set("router", routerJson(routerIndex_, *router_, false));
    doc.set("mappings", std::move(mappings));
    return finish(doc, text);
}

int Cli::add() {
    const Options& o = *options_;
    int protocol = *parseProtocol(o.args[0]);
    int externalPort = *parsePort(o.args[1]);
    int internalPort = o.args.size() > 2 ? *parsePort(o.args[2]) : externalPort;
    int code = chooseUsableRouter();
    if (code != exitSuccess)
        return code;
    std::string host;
    if (o.host) {
        host = *o.host;
    } else {
        host = str(router_->getLocalIP());
        if (host.empty())
            return fail(exitNetwork,
                        "cannot learn this computer's address towards the gateway (give --host)");
    }
    UPnPRouter::PortMapInfo wanted(o.description ? o.description->c_str() : defaultDescription,
                                   o.remoteHost ? o.remoteHost->c_str() : "", externalPort, host.c_str(),
                                   internalPort, protocol, o.lease.value_or(0), !o.disabled);
    UPnPRouter::PortMapInfo* added = router_->addPortMap(wanted);
    if (!added)
        return failAction("cannot add the mapping", router_->lastFailure());

    Json doc = Json::object();
    doc.set("router", routerJson(routerIndex_, *router_, false));
    doc.set("mapping", mappingJson(*added));
    std::string text = "added " + str(added->protocolName()) + " " + std::to_string(added->externalPort) +
                       " -> " + host + ":" + std::to_string(added->internalPort) + " \"" +
                       printable(str(added->description)) + "\", lease " + leaseText(added->leaseDuration) +
                       (added->enabled ? "" : ", disabled") + ", on " + printable(routerLabel(*router_)) +
                       "\n";
    return finish(doc, text);
}

int Cli::remove() {
    const Options& o = *options_;
    UPnPRouter::PortMapInfo target;
    target.protocol = *parseProtocol(o.args[0]);
    target.externalPort = *parsePort(o.args[1]);
    target.remoteHost = o.remoteHost ? o.remoteHost->c_str() : "";
    int code = chooseUsableRouter();
    if (code != exitSuccess)
        return code;
    router_->deletePortMap(target);
    const UPnPFailure& failure = router_->lastFailure();
    if (failure)
        return failAction("cannot delete the mapping", failure);

    Json deleted = Json::object();
    deleted.set("protocol", str(target.protocolName()));
    deleted.set("externalPort", target.externalPort);
    deleted.set("remoteHost", str(target.remoteHost));
    Json doc = Json::object();
    doc.set("router", routerJson(routerIndex_, *router_, false));
    doc.set("deleted", std::move(deleted));
    std::string text = "deleted " + str(target.protocolName()) + " " + std::to_string(target.externalPort) +
                       (target.remoteHost.isEmpty() ? "" : " from " + str(target.remoteHost)) + " on " +
                       printable(routerLabel(*router_)) + "\n";
    return finish(doc, text);
}

int Cli::externalAddress() {
    int code = chooseUsableRouter();
    if (code != exitSuccess)
        return code;
    String external = router_->getExternalIPAddress();
    const UPnPFailure& failure = router_->lastFailure();
    if (external.isEmpty()) {
        if (failure)
            return failAction("cannot read the external address", failure);
    }
    Json doc = Json::object();
    doc.set("router", routerJson(routerIndex_, *router_, false));
    doc.set("externalAddress", str(external));
    return finish(doc, printable(str(external)) + "\n");
}

} // namespace vel::cli
