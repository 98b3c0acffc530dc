// SPDX-License-Identifier: MIT
// velmora-cli check: why the internet may not reach a gateway's mappings.

#include "check/Reachability.h"
#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Text.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPFailure.h"
#include "upnp/UPnPRouter.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace vel::cli {

namespace {

// Joins the findings into text lines, each indented under the line it belongs to, marked with "!"
// and passed through printable; no findings give an empty string, so a mapping without findings
// adds nothing under its own line.
std::string findingLines(const std::vector<Finding>& findings) {
    std::string out;
    for (const Finding& f : findings)
        out += "   ! " + printable(f.text()) + "\n";
    return out;
}

} // namespace

// Checks either the one mapping that PROTOCOL PORT (and `remoteHost`) name, or every mapping the
// gateway lists. The exit status is 5 (exitFindings) when the router or any mapping has at least
// one finding, else 0.
int Cli::check(const std::vector<std::string>& args, const std::string& remoteHost, bool asJson) {
    // A non-empty `args` must hold PROTOCOL and PORT that parse, since both results are
    // dereferenced below without a check.
    const bool one = !args.empty();
    UPnPRouter::PortMapInfo key;
    if (one) {
        key.protocol = *parseProtocol(args[0]);
        key.externalPort = *parsePort(args[1]);
        key.remoteHost = remoteHost.c_str();
    }
    // chooseUsableRouter picks the gateway and sets usePortControl_ when it is the PCP or NAT-PMP
    // server; any exit code other than success ends the check here.
    int code = chooseUsableRouter();
    if (code != exitSuccess)
        return code;
    // A PCP or NAT-PMP gateway keeps no listing to read, so its check goes through
    // portControlCheck. --from and --stun only draw a warning there and are not applied.
    if (usePortControl_) {
        if (options_->from || !options_->stun.empty())
            warn("--from and --stun test a UPnP gateway's mappings; test a PCP or NAT-PMP mapping with "
                 "'probe PROTOCOL PORT --from URL'");
        return portControlCheck();
    }

    std::vector<UPnPRouter::PortMapInfo> mappings;
    std::vector<Finding> routerFindings;
    std::string status;
    {
        // The block bounds the Progress object to the gateway requests; the early returns inside
        // it leave the block as well.
        Progress progress(io_.err, io_.errIsTerminal, "Checking " + printable(utf8(router_->friendlyName())));
        if (one) {
            UPnPRouter::PortMapInfo entry;
            UPnPFailure failure;
            // With one mapping asked for, a gateway that cannot give that entry ends the command
            // through failAction rather than producing findings.
            if (!router_->getSpecificPortMapEntry(key, entry, &failure))
                return failAction("cannot read the mapping", failure);
            mappings.push_back(entry);
        } else {
            Array<UPnPRouter::PortMapInfo> list;
            // getPortMaps reports failure only through lastFailure, which is why it is read right
            // after the call.
            router_->getPortMaps(list);
            if (router_->lastFailure())
                return failAction("cannot list the mappings", router_->lastFailure());
            mappings.assign(list.begin(), list.end());
        }
        // Asks for the connection status too (askStatus true); `status` stays empty when the
        // gateway did not answer, which the text shows as "unknown" and the JSON as null.
        routerFindings = Reachability::checkRouter(*router_, true, &status);
    }
    // checkRouter has already asked the router for its external address, and the outside view
    // compares this value with what the internet sees.
    std::string external = utf8(router_->getExternalIPAddress());
    std::string localIP = utf8(router_->getLocalIP());
    LocalView view = LocalView::read();
    // The outside view when a probe server or STUN servers are named (or set).
    OutsideView outside = outsideView(external, localIP, mappings);

    // A router finding alone is enough to end with exitFindings; each mapping's findings can only
    // turn `found` on, never off.
    bool found = !routerFindings.empty();
    // Members the outside view adds are merged into `doc` at the end, after the fixed ones. Json
    // keeps insertion order, so they come last, and a key that repeats a fixed one replaces its
    // value.
    Json doc0 = Json::object(); // what the outside view adds to the document
    // routerIndex_ is 0 for a gateway given by --url or found in the saved set, and the index is
    // then written as null.
    Json router = {{"index", routerIndex_ > 0 ? Json(routerIndex_) : Json()},
                   {"friendlyName", utf8(router_->friendlyName())},
                   {"location", utf8(router_->device()->location)},
                   {"externalAddress", external},
                   {"connectionStatus", status.empty() ? Json() : Json(toUtf8(status))},
                   {"findings", findingsJson(routerFindings)}};
    std::string out = printable(routerLabel(*router_)) + "\n";
    out += "router: external address " + (external.empty() ? std::string("none") : printable(external)) +
           ", connection status " + (status.empty() ? std::string("unknown") : printable(status)) + "\n";
    out += findingLines(routerFindings);

    Json list = Json::array();
    std::vector<std::string> mappingText;
    for (const UPnPRouter::PortMapInfo& m : mappings) {
        // Each mapping's text is built in its own string, which hides the router text `out` inside
        // the loop. The text is kept apart so that addOutsideView can still add to it.
        std::string out;
        std::vector<Finding> findings = Reachability::mappingFindings(m, localIP, view);
        found = found || !findings.empty();
        list.push_back({{"protocol", utf8(m.protocolName())},
                        {"externalPort", m.externalPort},
                        {"internalClient", utf8(m.internalClient)},
                        {"internalPort", m.internalPort},
                        {"remoteHost", utf8(m.remoteHost)},
                        {"enabled", m.enabled},
                        {"leaseDuration", m.leaseDuration},
                        {"lease", leaseText(m.leaseDuration)},
                        {"description", utf8(m.description)},
                        {"findings", findingsJson(findings)}});
        out += utf8(m.protocolName()) + " " + std::to_string(m.externalPort) + " -> " +
               printable(utf8(m.internalClient)) + ":" + std::to_string(m.internalPort) + " \"" +
               printable(utf8(m.description)) + "\"" + (findings.empty() ? ": nothing found\n" : "\n");
        out += findingLines(findings);
        mappingText.push_back(std::move(out));
    }
    // addOutsideView appends to the router text and to each mapping's text, and may set `found`.
    // The mapping texts are therefore appended to `out` only after it returns, below the router
    // block.
    addOutsideView(outside, router, list, doc0, out, mappingText, found);
    for (const std::string& text : mappingText)
        out += text;
    // An empty gateway still prints its router lines and this line, then the scope note; its JSON
    // has an empty "mappings" array.
    if (mappings.empty())
        out += "no port mappings\n";
    out += std::string(Reachability::scopeNote()) + "\n";

    Json doc = {{"router", std::move(router)},
                {"mappings", std::move(list)},
                {"found", found},
                {"note", Reachability::scopeNote()}};
    for (auto& [key, value] : doc0.items())
        doc[key] = value;
    // Indents by 2 with ensure_ascii off. The replace handler writes invalid UTF-8 from the
    // gateway as U+FFFD instead of throwing from dump.
    std::fputs(asJson ? (doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n").c_str()
                      : out.c_str(),
               io_.out);
    // A write error found only at flush, for example on a closed pipe, still fails the command
    // with exit status 4 and the errno text.
    if (std::fflush(io_.out) != 0 || std::ferror(io_.out))
        return fail(exitNetwork, std::string("cannot write the output: ") + std::strerror(errno));
    return found ? exitFindings : exitSuccess;
}

} // namespace vel::cli
