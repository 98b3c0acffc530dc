// SPDX-License-Identifier: MIT
#pragma once

#include "base/Array.h"
#include "base/BlockCache.h"
#include "base/String.h"
#include "net/SocketAddress.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace vel {

class UPnPService;
class XmlNode;

// A root or embedded device of a UPnP description. A device owns its embedded devices and
// its services; deleting a root device frees the whole tree.
class UPnPDevice {
public:
    // Embedded devices deeper than this below the root are not read.
    static constexpr int maxDepth = 64;
    // Longest description read; a longer one fails to load.
    static constexpr int maxDescriptionBytes = 1 << 20;

    // A description makes one per device and service, and a search drops them again:
    // they come from the thread's block cache.
    static void* operator new(std::size_t size) { return blocks::allocate(size); }
    static void operator delete(void* device, std::size_t size) noexcept { blocks::release(device, size); }

    UPnPDevice();
    virtual ~UPnPDevice();
    UPnPDevice(const UPnPDevice&) = delete;
    UPnPDevice& operator=(const UPnPDevice&) = delete;

    // Fetches the description at `location` and reads it as a root device. Raises the HTTP
    // client's exceptions when the description cannot be fetched.
    void load(const char* location);
    // As load(), with timeLimitSeconds as the HTTP client's exchange limit and as the limit
    // from the first request to the last byte of the body. Each redirect gets the client's
    // limit anew; the search bounds its loads as a whole.
    void load(const char* location, int timeLimitSeconds);

    // Reads a fetched description text as this root device (location must already be set).
    // A text that is not well-formed is still read as the reader can; it also sets `damaged`
    // and fills `salvaged` with a forgiving reading of its service entries.
    void readDescription(const char* text);

    // Fills this device from a <device> element, creating its services and embedded devices.
    void readDevice(const XmlNode& element);

    // `url` resolved against urlBase (relative URLs are taken from the root of the base).
    String resolveURL(const String& url) const;

    // SSDP search for `seconds` seconds; null `searchTarget` searches "ssdp:all" and accepts any
    // reply. `devices` is cleared, then receives one loaded root device per distinct location
    // whose description loaded in time (see DeviceSearch); the caller owns them. A reply or a
    // location that cannot be read is skipped; only a failure of the search socket raises.
    static void discover(const char* searchTarget, Array<UPnPDevice*>& devices, int seconds);

    // Reads one search reply datagram. True when it is a well-formed response head that matches
    // `searchTarget` (null matches any); `location` then receives its LOCATION value.
    static bool readSearchReply(const char* data, int length, const char* searchTarget, String& location);

    UPnPDevice* parent = nullptr;                 // not owned; null for a root device
    Array<std::unique_ptr<UPnPDevice>> devices;   // embedded devices, in description order
    Array<std::unique_ptr<UPnPService>> services; // in description order
    String location;
    int specMajor = 0;
    int specMinor = 0;
    String urlBase;
    String deviceType;
    String friendlyName;
    String manufacturer;
    String manufacturerURL;
    String modelDescription;
    String modelName;
    String modelNumber;
    String modelURL;
    String serialNumber;
    String UDN;
    String UPC;
    String presentationURL;
    // The connection that brought the description: our address on it and the address it
    // reached (0 when not known). Tells the router its local address without a
    // connection of its own.
    SocketAddress fetchedVia;
    SocketAddress fetchedFrom;

    // A service entry read from a damaged description without its device tree, which such a
    // text cannot give reliably: only entries that stand whole and alone, each with the
    // deviceType of the device whose entry came last before it.
    struct SalvagedService {
        String deviceType;
        std::unique_ptr<UPnPService> service; // its device is this root
    };
    // Root devices only: the description was not well-formed (an element never closed, an end
    // tag of another name, a second top element, a tag cut off).
    bool damaged = false;
    std::vector<SalvagedService> salvaged;

private:
    // With `take`, the element's tree is dropped afterwards and its values are moved out.
    void readDevice(const XmlNode& element, int depth, bool take);
    void fetch(int timeLimitSeconds, bool limited);
    void salvage(const char* text);
};

} // namespace vel
