#include "upnp/UPnPService.h"

#include "soap/XmlNode.h"
#include "upnp/UPnPDevice.h"

namespace vel {

void UPnPService::readService(const XmlNode& element) {
    serviceType = element.find("serviceType").value;
    serviceId = element.find("serviceId").value;
    SCPDURL = element.find("SCPDURL").value;
    controlURL = device->resolveURL(element.find("controlURL").value);
    eventSubURL = device->resolveURL(element.find("eventSubURL").value);
}

XmlNode& UPnPService::invoke(XmlNode& result, const char* action, const XmlNode& args, XmlNode& out) {
    // Rewritten in place: the client keeps its buffers from one exchange to the next.
    client.soapAction.clear();
    client.soapAction.append(serviceType).append('#').append(action);
    client.ns = serviceType;
    client.url = controlURL;
    return client.invoke(result, action, args, out);
}

} // namespace vel
