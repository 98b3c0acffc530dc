// SPDX-License-Identifier: MIT
#pragma once

#include "keep/PortControlGateway.h"
#include "outside/ProbeClient.h"
#include "outside/StunClient.h"
#include "upnp/UPnPRouter.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vel {
class String;
class UPnPRouter;
struct UPnPFailure;
struct SavedRouter;
struct SavedMapping;
struct Finding;
} // namespace vel

namespace vel::cli {

// The CLI's output documents keep their members in the order they are set.
using Json = nlohmann::ordered_json;

// Exit codes of velmora-cli; the manual page and --help list the same table.
enum ExitCode : int {
    exitSuccess = 0,
    exitRefused = 1,  // the gateway answered with a UPnP error
    exitUsage = 2,    // bad command line
    exitNoRouter = 3, // no gateway found, none matches --router, or it has no connection service
    exitNetwork = 4,  // the gateway could not be reached or gave no usable answer
    exitFindings = 5, // check: the checks found something to tell (see the output)
    exitSavedSet = 6, // the saved mappings could not be read or written
    exitKeeperFailed = 7, // keep: the keeper's event loop failed and it stopped
};

// One second more than the time a device may wait before it answers (MX 1): enough for
// a gateway that answers late, and no slower than the reference client.
constexpr int defaultSearchSeconds = 2;
constexpr int maxSearchSeconds = 60;

// Where the program writes; errIsTerminal turns the progress line on.
struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool errIsTerminal = false;
};

struct Options;

// What check learnt from outside: the probe server's test of this computer's mappings and the
// STUN servers' answers, with what they say about the router's external address.
struct OutsideView {
    std::string url; // the probe server; empty: none asked
    std::vector<std::string> stunServers;
    bool asked = false;
    std::string error;
    OutsideReport report;
    std::vector<std::size_t> mappingIndex; // the mapping of each of report.checks
    std::vector<StunAnswer> stun;
    int stunPort = 0;
    MappingBehaviour behaviour = MappingBehaviour::unknown;
    std::string behaviourText;
    std::string seenAddress;
    std::string otherNat; // the sentence when the internet sees another address than the router's
};

// The command-line client: parses the arguments, runs one command, returns its exit code.
// Its member functions live in one file per concern: Cli.cpp (running and dispatching),
// Options.cpp (the command line), Routers.cpp (finding and choosing the gateway), Output.cpp
// (documents, tables and failures), and one file per command group.
class Cli {
public:
    explicit Cli(const Streams& io);
    ~Cli();
    Cli(const Cli&) = delete;
    Cli& operator=(const Cli&) = delete;

    int run(int argc, const char* const argv[]);

    static const char* usage();

private:
    int parse(int argc, const char* const argv[]);
    int execute();

    // RouterCommands.cpp
    int search();
    int externalAddress();
    // MappingCommands.cpp
    int list();
    int add();
    int remove();
    // SavedCommands.cpp
    int saved();
    int forget();
    // forget of a kept PCP or NAT-PMP mapping of the held record; `what` names it for people.
    int forgetHeld(const HeldEntry& entry, const std::string& what);
    // add --keep: the saved entry of the chosen router and the command line's mapping, and the
    // output of an add that was kept; `findings` are the checks of the accepted add.
    SavedMapping keptEntry() const;
    int keepAdded(const SavedMapping& entry, const std::string& host, const std::vector<Finding>& findings,
                  const std::string& recordError);
    // Check.cpp; `args` empty or PROTOCOL PORT.
    int check(const std::vector<std::string>& args, const std::string& remoteHost, bool json);
    // Keep.cpp.
    int keep();
    // OutsideCommands.cpp: probe-server, probe, and what check --from and --stun add.
    int probeServer();
    int probe();
    // The probe server, STUN servers and secret of the command line, else of the outside settings.
    int outsideSettings(std::string& url, std::vector<std::string>& stun, std::string& secret);
    OutsideView outsideView(const std::string& external, const std::string& localIP,
                            const std::vector<UPnPRouter::PortMapInfo>& mappings);
    // Adds the view to check's documents: the other NAT to the router's findings, each tested
    // mapping's result to its entry and text, the STUN answers as a last text block.
    void addOutsideView(const OutsideView& view, Json& router, Json& list, Json& doc, std::string& routerText,
                        std::vector<std::string>& mappingText, bool& found);
    // PortControlCommands.cpp: the commands on a PCP or NAT-PMP gateway.
    int portControlList();
    int portControlAdd(int protocol, int externalPort, int internalPort);
    int portControlRemove(int protocol, int externalPort);
    int portControlExternal();
    int portControlCheck();
    int failPortControl(const std::string& what, const PortControlFailure& failure);
    Json portControlJson(int index, const PortControlGateway& gateway) const;
    // The record of what this computer holds where gateways keep no listing.
    std::string heldPath() const;
    // Whether --router names the PCP or NAT-PMP gateway (its number after the UPnP ones, its
    // protocol, its address or its id).
    bool routerNamesPortControl() const;
    // ReportCommand.cpp.
    int report();
    // PinholeCommands.cpp.
    int parsePinhole();
    int pinhole();

    // Routers.cpp. Fills routers_ from --url or from a search; returns an exit code.
    int findRouters();
    // Picks the router named by --router (or the first); returns an exit code. Goes straight to a
    // gateway the saved set knows (see knownRouter) and searches only when that fails.
    int chooseRouter();
    // chooseRouter, and the router must offer a connection service.
    int chooseUsableRouter();
    // The one router of the saved set that --router names (or, without --router, the only
    // router the saved set holds); false when there is none or more than one.
    bool knownRouter(SavedRouter& known);
    // Records a router's new location in the saved entries of its UDN (found again by a search).
    void rememberLocation(UPnPRouter& router);

    // Output.cpp
    int usageError(const std::string& message);
    int fail(int code, const std::string& message, Json detail = Json::object());
    int failAction(const std::string& what, const UPnPFailure& failure);
    int finish(const Json& document, const std::string& text);
    void warn(const std::string& message);
    Json routerJson(int index, UPnPRouter& router);
    // A gateway as search lists it, with the external and local address it was asked for once.
    Json searchJson(int index, UPnPRouter& router, const String& external, const String& local);
    std::string routerLabel(UPnPRouter& router) const;
    // Why the router has no connection service, or that its description is damaged; "" when
    // there is nothing to say.
    static std::string noteLine(UPnPRouter& router);

    Streams io_;
    std::unique_ptr<Options> options_;
    std::vector<std::unique_ptr<UPnPRouter>> routers_;
    UPnPRouter* router_ = nullptr; // the chosen one, owned by routers_
    int routerIndex_ = 0;          // 1-based position in the search; 0 with --url or a known gateway
    bool searchOnly_ = false;      // search lists what answers: no shortcut to a known gateway
    // The PCP or NAT-PMP server at the default gateway (or at --gateway), probed beside the
    // search; used when --router names it, or when no UPnP gateway answered.
    std::optional<PortControlGateway> portControl_;
    PortControlFailure portControlFailure_;
    bool usePortControl_ = false;
};

} // namespace vel::cli
