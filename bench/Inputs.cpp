// SPDX-License-Identifier: MIT
#include "Inputs.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vel::bench {

std::string Inputs::fixture(const char* name) {
    // VELMORA_SOURCE_DIR is defined at build time, so fixtures are found whatever the working
    // directory. Binary mode keeps the bytes unchanged, including CR LF.
    std::string path = std::string(VELMORA_SOURCE_DIR) + "/bench/fixtures/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    // Reads the whole stream; an empty file gives an empty string.
    text << in.rdbuf();
    return text.str();
}

const std::string& Inputs::realDescription() {
    // Read once, at the first call. If reading throws, the static is not initialised, and the next
    // call tries again.
    static const std::string text = fixture("miniupnpd-rootDesc.xml");
    return text;
}

const std::string& Inputs::realSoapReply() {
    static const std::string text = fixture("miniupnpd-GetGenericPortMappingEntry.xml");
    return text;
}

namespace {

// All three URLs are derived from path. For example, "IPConn" gives SCPDURL "/IPConn.xml", control
// "/ctl/IPConn" and events "/evt/IPConn".
std::string service(const std::string& type, const std::string& id, const std::string& path) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>" + id + "</serviceId><SCPDURL>/" +
           path + ".xml</SCPDURL><controlURL>/ctl/" + path + "</controlURL><eventSubURL>/evt/" + path +
           "</eventSubURL></service>";
}

// n keeps each device's serial number and UDN distinct: n=3 gives serial 100003 and a UDN ending
// in 100000000003.
std::string deviceHead(const std::string& type, const std::string& name, int n) {
    return "<deviceType>" + type + "</deviceType><friendlyName>" + name +
           "</friendlyName><manufacturer>Benchmark</manufacturer><manufacturerURL>http://example.com/</"
           "manufacturerURL><modelDescription>Generated device " +
           std::to_string(n) + "</modelDescription><modelName>" + name +
           "</modelName><modelNumber>1</modelNumber><modelURL>http://example.com/model</"
           "modelURL><serialNumber>" +
           std::to_string(100000 + n) + "</serialNumber><UDN>uuid:00000000-0000-4000-8000-" +
           std::to_string(100000000000 + n) + "</UDN>";
}

} // namespace

std::string Inputs::largeDescription(std::size_t minBytes) {
    // A fixed WAN subtree with one WANIPConnection service, so every generated description keeps
    // the same connection service, however large it grows.
    const std::string wan =
        "<device>" + deviceHead("urn:schemas-upnp-org:device:WANDevice:1", "WANDevice", 1) + "<serviceList>" +
        service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
                "urn:upnp-org:serviceId:WANCommonIFC1", "CmnIfCfg") +
        "</serviceList><deviceList><device>" +
        deviceHead("urn:schemas-upnp-org:device:WANConnectionDevice:1", "WANConnectionDevice", 2) +
        "<serviceList>" +
        service("urn:schemas-upnp-org:service:WANIPConnection:1", "urn:upnp-org:serviceId:WANIPConn1",
                "IPConn") +
        "</serviceList></device></deviceList></device>";
    const std::string head =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>" +
        deviceHead("urn:schemas-upnp-org:device:InternetGatewayDevice:1", "Large Gateway", 0) +
        "<serviceList>" +
        service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "urn:upnp-org:serviceId:L3Forwarding1",
                "L3F") +
        "</serviceList><deviceList>" + wan;
    const std::string tail = "</deviceList><presentationURL>/</presentationURL></device></root>\r\n";
    std::string text = head;
    // The tail's size is included, so the returned text reaches at least minBytes. The loop stops
    // after the first device that crosses the limit, so the text can exceed it by up to one
    // device. n starts at 3 because 0 to 2 are used above. If head and tail alone already reach
    // minBytes, no devices are added.
    for (int n = 3; text.size() + tail.size() < minBytes; ++n) {
        std::string id = std::to_string(n);
        text += "<device>" + deviceHead("urn:schemas-upnp-org:device:LANDevice:1", "LANDevice " + id, n) +
                "<serviceList>" +
                service("urn:schemas-upnp-org:service:LANHostConfigManagement:1",
                        "urn:upnp-org:serviceId:LANHostCfg" + id, "LanHost" + id) +
                service("urn:schemas-upnp-org:service:WLANConfiguration:1",
                        "urn:upnp-org:serviceId:WLAN" + id, "Wlan" + id) +
                "</serviceList></device>";
    }
    return text + tail;
}

} // namespace vel::bench
