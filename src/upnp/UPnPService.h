// SPDX-License-Identifier: MIT
#pragma once

#include "base/BlockCache.h"
#include "base/String.h"
#include "soap/SoapClient.h"

#include <cstddef>

namespace vel {

class UPnPDevice;
class XmlNode;

// One service entry of a device description.
class UPnPService {
public:
    // One per service of a description: from the thread's block cache, as devices are.
    static void* operator new(std::size_t size) { return blocks::allocate(size); }
    static void operator delete(void* service, std::size_t size) noexcept { blocks::release(service, size); }

    explicit UPnPService(UPnPDevice* device) : device(device) {}
    virtual ~UPnPService() = default;
    UPnPService(const UPnPService&) = delete;
    UPnPService& operator=(const UPnPService&) = delete;

    // Fills the string fields from a <service> element; URLs are resolved by the owning device.
    // With `take`, the element's tree is dropped afterwards and its values are moved out.
    void readService(const XmlNode& element, bool take = false);

    // Invokes `action` on the control URL; see SoapClient::invoke. Not for concurrent use.
    XmlNode& invoke(XmlNode& result, const char* action, const XmlNode& args, XmlNode& out);

    UPnPDevice* device; // owner of this service, not owned
    SoapClient client;
    String serviceType;
    String serviceId;
    String SCPDURL; // as written, never resolved
    String controlURL;
    String eventSubURL;
};

} // namespace vel
