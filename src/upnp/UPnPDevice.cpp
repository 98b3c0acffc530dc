#include "upnp/UPnPDevice.h"

#include "base/StringSet.h"
#include "http/HttpClient.h"
#include "http/HttpResponse.h"
#include "net/Socket.h"
#include "net/UdpSocket.h"
#include "soap/XmlNode.h"
#include "upnp/UPnPService.h"

#include <cerrno>
#include <chrono>

namespace vel {

UPnPDevice::UPnPDevice() = default;

UPnPDevice::~UPnPDevice() = default;

void UPnPDevice::load(const char* descriptionLocation) {
    location = descriptionLocation;

    Array<char> body;
    {
        HttpClient http;
        http.get(location.c_str(), &body);
    }
    String text(body.data(), body.count());
    readDescription(text.c_str());
}

void UPnPDevice::readDescription(const char* text) {
    XmlNode root;
    root.parse(text);

    XmlNode& spec = root.get("specVersion");
    specMajor = toInt(spec.get("major").value);
    specMinor = toInt(spec.get("minor").value);

    urlBase = root.get("URLBase").value;
    if (urlBase.isEmpty()) {
        // Scheme and authority of the location, without a trailing "/".
        int slash = location.indexOf('/', location.indexOf("://") + 3);
        if (slash >= 0)
            urlBase = location.substring(0, slash);
    }

    readDevice(root.get("device"));
}

void UPnPDevice::readDevice(const XmlNode& element) {
    readDevice(element, 0);
}

void UPnPDevice::readDevice(const XmlNode& element, int depth) {
    deviceType = element.find("deviceType").value;
    friendlyName = element.find("friendlyName").value;
    manufacturer = element.find("manufacturer").value;
    manufacturerURL = resolveURL(element.find("manufacturerURL").value);
    modelDescription = element.find("modelDescription").value;
    modelName = element.find("modelName").value;
    modelNumber = element.find("modelNumber").value;
    modelURL = resolveURL(element.find("modelURL").value);
    serialNumber = element.find("serialNumber").value;
    UDN = element.find("UDN").value;
    UPC = element.find("UPC").value;
    presentationURL = resolveURL(element.find("presentationURL").value);

    const XmlNode& serviceList = element.find("serviceList");
    for (int i = 0; i < serviceList.childCount(); ++i) {
        auto service = std::make_unique<UPnPService>(this);
        service->readService(serviceList.child(i));
        *services.append() = std::move(service);
    }

    // A hostile description must not drive the recursion arbitrarily deep.
    if (depth >= maxDepth)
        return;
    const XmlNode& deviceList = element.find("deviceList");
    for (int i = 0; i < deviceList.childCount(); ++i) {
        auto embedded = std::make_unique<UPnPDevice>();
        embedded->parent = this;
        embedded->specMajor = specMajor;
        embedded->specMinor = specMinor;
        embedded->urlBase = urlBase;
        embedded->readDevice(deviceList.child(i), depth + 1);
        *devices.append() = std::move(embedded);
    }
}

String UPnPDevice::resolveURL(const String& url) const {
    if (url.isEmpty())
        return String();
    bool baseEndsWithSlash = !urlBase.isEmpty() && urlBase.endsWith("/");
    if (url.startsWith("/"))
        return baseEndsWithSlash ? urlBase + url.substring(1) : urlBase + url;
    if (url.indexOf("://") < 0)
        return baseEndsWithSlash ? urlBase + url : urlBase + "/" + url;
    return url;
}

bool UPnPDevice::readSearchReply(const char* data, int length, const char* searchTarget, String& location) {
    HttpResponse response;
    try {
        response.feed(data, length);
    } catch (HttpException&) {
        return false;
    }
    if (response.state() == HttpMessage::StartLine)
        return false; // not even a status line
    if (searchTarget) {
        int st = response.findHeader("ST");
        if (st < 0 || response.headers()[st].value != searchTarget)
            return false;
    }
    int loc = response.findHeader("LOCATION");
    location = loc < 0 ? String() : response.headers()[loc].value;
    return true;
}

void UPnPDevice::discover(const char* searchTarget, Array<UPnPDevice*>& devices, int seconds) {
    using Clock = std::chrono::steady_clock;
    constexpr auto searchInterval = std::chrono::milliseconds(200);

    devices.clear();
    if (seconds <= 0)
        return;

    StringSet locations;
    {
        UdpSocket socket;
        socket.open();
        socket.setTimeout(static_cast<int>(searchInterval.count()));
        socket.setMulticastTtl(4);

        String search("M-SEARCH * HTTP/1.1\r\n"
                      "HOST: 239.255.255.250:1900\r\n"
                      "MAN: \"ssdp:discover\"\r\n"
                      "MX: 1\r\n"
                      "ST: ");
        search.append(searchTarget ? searchTarget : "ssdp:all").append("\r\n\r\n");
        SocketAddress group;
        group.setHostAndPort("239.255.255.250", 1900);

        char buffer[4096];
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        auto nextSearch = Clock::now();
        for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
            // One search per interval, however many replies arrive: answering every reply with a
            // new multicast search would let a few devices flood the network.
            if (now >= nextSearch) {
                sendDatagram(socket.handle(), group, search.data(), search.length());
                nextSearch = now + searchInterval;
            }
            auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::min(nextSearch, deadline) - now);
            SocketAddress from;
            int n;
            try {
                n = receiveDatagram(socket.handle(), from, buffer, sizeof buffer,
                                    static_cast<int>(std::max<long long>(wait.count(), 0)));
            } catch (NoConnectionException&) {
                continue; // an empty datagram
            } catch (SocketException& e) {
                if (e.code() == EMSGSIZE)
                    continue; // longer than any reply we read; dropped by the socket layer
                throw;
            }
            // Bounded: a flood of distinct locations must neither exhaust memory nor keep the
            // search loading descriptions for ever.
            String location;
            if (n > 0 && locations.count() < maxLocations &&
                readSearchReply(buffer, n, searchTarget, location) && !location.isEmpty())
                locations.add(location);
        }
    }

    try {
        for (const String& location : locations) {
            auto device = std::make_unique<UPnPDevice>();
            try {
                device->load(location.c_str());
            } catch (Exception&) {
                continue; // one unreadable description must not hide the other devices
            }
            UPnPDevice** slot = devices.append(); // may raise; the device is still ours then
            *slot = device.release();
        }
    } catch (...) {
        for (UPnPDevice* device : devices)
            delete device;
        devices.clear();
        throw;
    }
}

} // namespace vel
