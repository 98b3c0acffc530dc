// SPDX-License-Identifier: MIT
#include "upnp/UPnPService.h"

#include "soap/XmlNode.h"
#include "upnp/UPnPDevice.h"

#include <iterator>

namespace vel {

// findEach fills field[i] with the element's child named names[i], so the indexes used below
// follow the order of names; controlURL and eventSubURL are resolved by the owning device, while
// SCPDURL keeps its text as written.
void UPnPService::readService(const XmlNode& element, bool take) {
    static const char* const names[] = {"serviceType", "serviceId", "SCPDURL", "controlURL", "eventSubURL"};
    const XmlNode* field[std::size(names)];
    static const XmlNode::NameSet set(names, static_cast<int>(std::size(names)));
    element.findEach(set, field);
    XmlNode::readValue(serviceType, *field[0], take);
    XmlNode::readValue(serviceId, *field[1], take);
    XmlNode::readValue(SCPDURL, *field[2], take);
    controlURL = device->resolveURL(field[3]->value);
    eventSubURL = device->resolveURL(field[4]->value);
}

XmlNode& UPnPService::invoke(XmlNode& result, const char* action, const XmlNode& args, XmlNode& out) {
    // Rewritten in place: the client keeps its buffers from one exchange to the next.
    client.soapAction.clear();
    // The clear is needed because the client keeps this string between exchanges, and appending
    // alone would add to the last action. For example, serviceType
    // "urn:schemas-upnp-org:service:WANIPConnection:1" with action "GetStatusInfo" gives
    // "urn:schemas-upnp-org:service:WANIPConnection:1#GetStatusInfo".
    client.soapAction.append(serviceType).append('#').append(action);
    client.ns = serviceType;
    client.url = controlURL;
    return client.invoke(result, action, args, out);
}

} // namespace vel
