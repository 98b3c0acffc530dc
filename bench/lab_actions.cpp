// SPDX-License-Identifier: MIT
// One action as a user's first one: load the description from LOCATION, make the router,
// then add or delete one mapping. Exit status 0 when the gateway accepted it.
//   velmora_lab_action LOCATION add PORT TCP|UDP DESCRIPTION
//   velmora_lab_action LOCATION delete PORT TCP|UDP
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    if (argc < 5 || (std::strcmp(argv[2], "add") == 0 && argc < 6)) {
        std::fprintf(stderr, "usage: %s LOCATION add|delete PORT TCP|UDP [DESCRIPTION]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[3]);
    const int protocol = std::strcmp(argv[4], "UDP") == 0 ? 1 : 0;
    try {
        auto device = std::make_unique<vel::UPnPDevice>();
        device->load(argv[1], 5);
        vel::UPnPRouter router(device.release());
        router.init();
        if (std::strcmp(argv[2], "add") == 0) {
            vel::String client = router.getLocalIP();
            return router.addPortMap(argv[5], "", port, client.c_str(), port, protocol, 0, true) ? 0 : 1;
        }
        vel::UPnPRouter::PortMapInfo info;
        info.externalPort = port;
        info.protocol = protocol;
        router.deletePortMap(info);
        return router.lastFailure().kind == vel::UPnPFailure::none ? 0 : 1;
    } catch (vel::Exception&) {
        return 1;
    }
}
