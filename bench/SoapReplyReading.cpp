// SPDX-License-Identifier: MIT
#include "SoapReplyReading.h"

#include "TheirEntry.h"

#include "base/String.h"
#include "soap/SoapClient.h"
#include "soap/XmlNode.h"
#include "upnp/UPnPRouter.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstdlib>
#include <cstring>

namespace vel::bench {

namespace {

// Copies at most size-1 bytes and always terminates the buffer; a missing name leaves an empty
// string. For example, size 6 and "123456789" give "12345".
void copyValue(NameValueParserData& data, const char* name, char* out, std::size_t size) {
    const char* v = GetValueFromNameValueList(&data, name);
    std::size_t n = v ? strnlen(v, size - 1) : 0;
    if (n > 0)
        std::memcpy(out, v, n);
    out[n] = '\0';
}

} // namespace

int readSoapReplyOurs(const std::string& body) {
    String text(body.data(), static_cast<int>(body.size()));
    XmlNode root;
    root.parse(text.c_str());
    String responseName;
    XmlNode result;
    XmlNode out;
    // Finds the response element for the named action and fills out with its out-arguments.
    SoapClient::takeResponse("GetGenericPortMappingEntry", root, responseName, result, out);
    UPnPRouter::PortMapInfo info;
    UPnPRouter::readPortMapInfo(info, out);
    return info.externalPort;
}

int readSoapReplyTheirs(const std::string& body) {
    NameValueParserData data;
    // ParseNameValue builds its list in this struct, which starts zeroed.
    std::memset(&data, 0, sizeof data);
    TheirEntry e;
    ParseNameValue(body.data(), static_cast<int>(body.size()), &data);
    copyValue(data, "NewRemoteHost", e.rHost, sizeof e.rHost);
    copyValue(data, "NewExternalPort", e.extPort, sizeof e.extPort);
    copyValue(data, "NewProtocol", e.protocol, sizeof e.protocol);
    copyValue(data, "NewInternalPort", e.intPort, sizeof e.intPort);
    copyValue(data, "NewInternalClient", e.intClient, sizeof e.intClient);
    copyValue(data, "NewEnabled", e.enabled, sizeof e.enabled);
    copyValue(data, "NewPortMappingDescription", e.desc, sizeof e.desc);
    copyValue(data, "NewLeaseDuration", e.duration, sizeof e.duration);
    // The list is freed only after every value has been copied into e.
    ClearNameValueList(&data);
    // An empty or missing port converts to 0.
    return std::atoi(e.extPort);
}

} // namespace vel::bench
