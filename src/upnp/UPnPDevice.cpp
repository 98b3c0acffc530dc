// SPDX-License-Identifier: MIT
#include "upnp/UPnPDevice.h"

#include "http/HttpClient.h"
#include "http/HttpInputStream.h"
#include "http/HttpResponse.h"
#include "soap/XmlNode.h"
#include "upnp/DeviceSearch.h"
#include "upnp/UPnPService.h"

#include <chrono>
#include <cstring>
#include <iterator>

namespace vel {

namespace {

// Whether "://" occurs anywhere in the text. Most URLs of a description are paths
// without a colon, which one byte search settles.
bool hasScheme(const String& url) {
    const char* at = url.data();
    const char* end = at + url.length();
    while (const void* colon = std::memchr(at, ':', static_cast<std::size_t>(end - at))) {
        at = static_cast<const char*>(colon) + 1;
        if (end - at >= 2 && at[0] == '/' && at[1] == '/')
            return true;
    }
    return false;
}

// Room for `more` elements at once, where appending one by one would grow the array each time.
template <typename T> void makeRoom(Array<T>& array, int more) {
    if (more > array.capacity() - array.count())
        array.reserve(array.count() + more);
}

} // namespace

UPnPDevice::UPnPDevice() = default;

UPnPDevice::~UPnPDevice() = default;

void UPnPDevice::load(const char* descriptionLocation) {
    location = descriptionLocation;
    fetch(0, false);
}

void UPnPDevice::load(const char* descriptionLocation, int timeLimitSeconds) {
    location = descriptionLocation;
    fetch(timeLimitSeconds, true);
}

void UPnPDevice::fetch(int timeLimitSeconds, bool limited) {
    using Clock = std::chrono::steady_clock;
    HttpClient http;
    if (limited)
        http.timeoutSeconds = timeLimitSeconds;
    const bool unlimited = http.timeoutSeconds < 0;
    // Redirects restart the client's deadline; this one holds until the body's last byte.
    const auto deadline = Clock::now() + std::chrono::seconds(unlimited ? 0 : http.timeoutSeconds);

    fetchedVia = fetchedFrom = SocketAddress();
    HttpInputStream* in = http.getStream(location.c_str());
    http.connectionEnds(fetchedVia, fetchedFrom);
    Array<char> body;
    char block[8192];
    for (;;) {
        int wait = -1;
        if (!unlimited) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                throw TimeoutException();
            wait = static_cast<int>(left);
        }
        int n = in->read(block, sizeof block, wait);
        if (n < 0)
            break;
        // A description is a few kilobytes; a device that sends without end must not fill memory.
        if (n > maxDescriptionBytes - body.count())
            throw IOException();
        body.appendBytes(block, n);
    }
    String text(body.data(), body.count());
    readDescription(text.c_str());
}

void UPnPDevice::readDescription(const char* text) {
    XmlNode root;
    bool balanced = false;
    root.parse(text, &balanced);
    damaged = !balanced;
    salvaged.clear();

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

    // The tree is dropped after this: its values are taken rather than copied.
    readDevice(root.get("device"), 0, true);
    if (damaged)
        salvage(text);
}

namespace {

// One tag of a text: its name as written and whether it ends ("</x>") or closes itself.
struct Tag {
    String name;
    bool end = false;
    bool empty = false;
};

// Reads the tag that starts at text[at] ('<'); false when it is cut off or holds a '<'. Only
// the bytes up to the next '<' are searched: a text of many '<' stays linear to read.
bool readTag(const String& text, int at, Tag& tag, int& after) {
    int lt = text.indexOf('<', at + 1);
    int stopAt = lt < 0 ? text.length() : lt;
    const void* close = std::memchr(text.data() + at, '>', static_cast<std::size_t>(stopAt - at));
    if (!close)
        return false;
    int gt = static_cast<int>(static_cast<const char*>(close) - text.data());
    tag.end = text[at + 1] == '/';
    tag.empty = !tag.end && gt - at >= 2 && text[gt - 1] == '/';
    int begin = at + (tag.end ? 2 : 1);
    int stop = text.indexOfAny(" \t\r\n/>", begin);
    if (stop < 0 || stop > gt)
        stop = gt;
    tag.name = text.substring(begin, stop - begin);
    after = gt + 1;
    return true;
}

// The text of an element that holds text alone: "<name>text</name>" with `at` on its start
// tag; false when anything else follows the start tag.
bool readLeaf(const String& text, int at, const char* name, String& value, int& after) {
    Tag start;
    int contentBegin = 0;
    if (!readTag(text, at, start, contentBegin) || start.end || start.empty)
        return false;
    int lt = text.indexOf('<', contentBegin);
    Tag stop;
    if (lt < 0 || !readTag(text, lt, stop, after) || !stop.end || !equalsIgnoreCase(stop.name.c_str(), name))
        return false;
    value = xmlUnescape(text.substring(contentBegin, lt - contentBegin));
    value.trim();
    return true;
}

} // namespace

void UPnPDevice::salvage(const char* text) {
    String s(text);
    stripMarkup(s);
    String deviceType;
    // The service entry being read: open from its start tag to its end tag. A second start,
    // a device boundary or a field seen twice leaves it without a sure end or content.
    bool inService = false;
    bool clear = false;
    String serviceType;
    String controlURL;
    int typesSeen = 0;
    int urlsSeen = 0;
    int pos = 0;
    while ((pos = s.indexOf('<', pos)) >= 0) {
        Tag tag;
        int after = 0;
        if (!readTag(s, pos, tag, after)) {
            ++pos;
            continue;
        }
        const char* name = tag.name.c_str();
        int leafEnd = 0;
        String value;
        if (equalsIgnoreCase(name, "service") && !tag.empty) {
            if (!tag.end) {
                inService = true;
                clear = true;
                serviceType.clear();
                controlURL.clear();
                typesSeen = urlsSeen = 0;
            } else if (inService) {
                inService = false;
                if (clear && typesSeen == 1 && urlsSeen == 1) {
                    auto service = std::make_unique<UPnPService>(this);
                    service->serviceType = serviceType;
                    service->controlURL = resolveURL(controlURL);
                    salvaged.push_back(SalvagedService{deviceType, std::move(service)});
                }
            }
        } else if (!tag.end && equalsIgnoreCase(name, "deviceType")) {
            if (readLeaf(s, pos, "deviceType", value, leafEnd)) {
                deviceType = value;
                after = leafEnd;
            } else {
                deviceType.clear();
            }
            inService = false;
        } else if (equalsIgnoreCase(name, "device") || equalsIgnoreCase(name, "deviceList") ||
                   equalsIgnoreCase(name, "serviceList")) {
            inService = false;
        } else if (inService && !tag.end && equalsIgnoreCase(name, "serviceType")) {
            ++typesSeen;
            if (readLeaf(s, pos, "serviceType", value, leafEnd)) {
                serviceType = value;
                after = leafEnd;
            } else {
                clear = false;
            }
        } else if (inService && !tag.end && equalsIgnoreCase(name, "controlURL")) {
            ++urlsSeen;
            if (readLeaf(s, pos, "controlURL", value, leafEnd)) {
                controlURL = value;
                after = leafEnd;
            } else {
                clear = false;
            }
        }
        pos = after;
    }
}

void UPnPDevice::readDevice(const XmlNode& element) {
    readDevice(element, 0, false);
}

void UPnPDevice::readDevice(const XmlNode& element, int depth, bool take) {
    static const char* const names[] = {"deviceType",       "friendlyName", "manufacturer", "manufacturerURL",
                                        "modelDescription", "modelName",    "modelNumber",  "modelURL",
                                        "serialNumber",     "UDN",          "UPC",          "presentationURL",
                                        "serviceList",      "deviceList"};
    const XmlNode* field[std::size(names)];
    static const XmlNode::NameSet set(names, static_cast<int>(std::size(names)));
    element.findEach(set, field);
    auto value = [take](String& to, const XmlNode* from) { XmlNode::readValue(to, *from, take); };
    value(deviceType, field[0]);
    value(friendlyName, field[1]);
    value(manufacturer, field[2]);
    manufacturerURL = resolveURL(field[3]->value);
    value(modelDescription, field[4]);
    value(modelName, field[5]);
    value(modelNumber, field[6]);
    modelURL = resolveURL(field[7]->value);
    value(serialNumber, field[8]);
    value(UDN, field[9]);
    value(UPC, field[10]);
    presentationURL = resolveURL(field[11]->value);

    const XmlNode& serviceList = *field[12];
    makeRoom(services, serviceList.childCount());
    for (int i = 0; i < serviceList.childCount(); ++i) {
        auto service = std::make_unique<UPnPService>(this);
        service->readService(serviceList.child(i), take);
        *services.append() = std::move(service);
    }

    // A hostile description must not drive the recursion arbitrarily deep.
    if (depth >= maxDepth)
        return;
    const XmlNode& deviceList = *field[13];
    makeRoom(devices, deviceList.childCount());
    for (int i = 0; i < deviceList.childCount(); ++i) {
        auto embedded = std::make_unique<UPnPDevice>();
        embedded->parent = this;
        embedded->specMajor = specMajor;
        embedded->specMinor = specMinor;
        embedded->urlBase = urlBase;
        embedded->readDevice(deviceList.child(i), depth + 1, take);
        *devices.append() = std::move(embedded);
    }
}

String UPnPDevice::resolveURL(const String& url) const {
    if (url.isEmpty())
        return String();
    bool baseEndsWithSlash = !urlBase.isEmpty() && urlBase[urlBase.length() - 1] == '/';
    // Built in one buffer of the final size.
    auto joined = [this](const char* separator, const char* path, int pathLength) {
        String result;
        int separatorLength = static_cast<int>(std::strlen(separator));
        result.reserve(urlBase.length() + separatorLength + pathLength);
        result.append(urlBase).append(separator, separatorLength).append(path, pathLength);
        return result;
    };
    if (url[0] == '/')
        return baseEndsWithSlash ? joined("", url.data() + 1, url.length() - 1)
                                 : joined("", url.data(), url.length());
    if (!hasScheme(url))
        return joined(baseEndsWithSlash ? "" : "/", url.data(), url.length());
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
    devices.clear();
    DeviceSearch search;
    if (searchTarget)
        search.targets.emplace_back(searchTarget);
    search.seconds = seconds;
    std::vector<DeviceSearch::Found> found = search.run();
    try {
        for (DeviceSearch::Found& f : found) {
            UPnPDevice** slot = devices.append(); // may raise; the device is still ours then
            *slot = f.device.release();
        }
    } catch (...) {
        for (UPnPDevice* device : devices)
            delete device;
        devices.clear();
        throw;
    }
}

} // namespace vel
