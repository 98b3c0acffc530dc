// SPDX-License-Identifier: MIT
// Parses the same bytes as ParseBench a given number of times, for instruction counts
// under callgrind, which do not depend on the load of the machine.
//   velmora_instructions MODE COUNT [large]
// MODE: theirs, legacy (the reader before its one-pass form, kept in the tests), xml,
// read (the full reading of a description), soap_theirs, soap. With "large" the
// description is the generated 100 KB one.
#include "Inputs.h"
#include "SoapReplyReading.h"

#include "soap/LegacyXmlReader.h"
#include "soap/XmlNode.h"
#include "upnp/UPnPDevice.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace vel;

int once(const std::string& mode, const std::string& desc, const std::string& soap) {
    if (mode == "theirs") {
        IGDdatas data;
        std::memset(&data, 0, sizeof data);
        parserootdesc(desc.data(), static_cast<int>(desc.size()), &data);
        return data.first.controlurl[0];
    }
    if (mode == "legacy") {
        XmlNode root;
        return legacy::parse(root, desc.c_str());
    }
    if (mode == "xml") {
        XmlNode root;
        return root.parse(desc.c_str());
    }
    if (mode == "read") {
        UPnPDevice device;
        device.location = "http://10.77.0.1:5000/rootDesc.xml";
        device.readDescription(desc.c_str());
        return device.services.count();
    }
    if (mode == "soap_theirs")
        return bench::readSoapReplyTheirs(soap);
    if (mode == "soap")
        return bench::readSoapReplyOurs(soap);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    const int count = std::atoi(argv[2]);
    const std::string desc =
        argc > 3 ? bench::Inputs::largeDescription(100 * 1024) : bench::Inputs::realDescription();
    const std::string& soap = bench::Inputs::realSoapReply();
    int sink = 0;
    for (int i = 0; i < count; ++i)
        sink += once(mode, desc, soap);
    return sink == -1 ? 1 : 0;
}
