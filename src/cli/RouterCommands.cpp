// SPDX-License-Identifier: MIT
#include "check/Reachability.h"
#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Text.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPService.h"

namespace vel::cli {

int Cli::search() {
    searchOnly_ = true;
    // With --router the listing narrows to the gateway it names.
    int code = options_->router ? chooseRouter() : findRouters();
    if (code != exitSuccess)
        return code;
    Json list = Json::array();
    std::string text;
    for (size_t i = 0; i < routers_.size(); ++i) {
        UPnPRouter& r = *routers_[i];
        if ((router_ && router_ != &r) || usePortControl_)
            continue;
        int index = options_->url ? 0 : static_cast<int>(i) + 1;
        // Asked once: the document and the text tell the same answer.
        const String external = r.getExternalIPAddress();
        const String local = r.getLocalIP();
        list.push_back(searchJson(index, r, external, local));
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
        std::string note = noteLine(r);
        if (!note.empty())
            text += "   note              " + note + "\n";
    }
    // The PCP or NAT-PMP gateway counts after the UPnP ones, unless --router named another.
    if (portControl_ && (!router_ || usePortControl_)) {
        const PortControlGateway& g = *portControl_;
        int index = options_->gateway ? 0 : static_cast<int>(routers_.size()) + 1;
        list.push_back(portControlJson(index, g));
        text += (index > 0 ? std::to_string(index) : std::string("-")) + "  " + g.name() + "\n";
        text += "   protocol          " + std::string(g.protocolName()) + "\n";
        text += "   external address  " + (g.externalAddress ? g.externalAddress->text() : std::string("unknown")) + "\n";
        text += "   address           " + g.address.text() + "\n";
    }
    Json doc = Json::object();
    doc["routers"] = std::move(list);
    return finish(doc, text);
}

int Cli::externalAddress() {
    int code = chooseUsableRouter();
    if (code != exitSuccess)
        return code;
    if (usePortControl_)
        return portControlExternal();
    String external = router_->getExternalIPAddress();
    const UPnPFailure failure = router_->lastFailure();
    // A dead connection gives no address; it is named, so that its 0.0.0.0 is no mystery.
    for (const UPnPRouter::Connection& c : router_->connections())
        if (c.dead)
            warn("note: the connection " + str(c.service->serviceType) + " at " + str(c.service->controlURL) +
                 " is dead (external address "
                 " + str(c.externalIP) + "
                 "); the address is the other one's");
    if (external.isEmpty() && failure)
        return failAction("cannot read the external address", failure);
    // A gateway that answers with no address (or 0.0.0.0) has none to give: that is no success.
    // Why, in the words of 'check': its connection status says more than the missing address.
    if (!Reachability::hasExternalAddress(str(external))) {
        std::vector<Finding> why = Reachability::checkRouter(*router_, true);
        std::string reason = why.empty() ? Finding{Finding::noExternalAddress, {}}.text() : why.front().text();
        Json detail = Json::object();
        detail["kind"] = why.empty() ? "noExternalAddress" : why.front().name();
        detail["findings"] = findingsJson(why);
        return fail(exitNetwork, "cannot read the external address: " + reason, std::move(detail));
    }
    Json doc = Json::object();
    doc["router"] = routerJson(routerIndex_, *router_);
    doc["externalAddress"] = utf8(external);
    return finish(doc, printable(str(external)) + "\n");
}

} // namespace vel::cli
