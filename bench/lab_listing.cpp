// SPDX-License-Identifier: MIT
// Lists a gateway's mappings the way the window does after a search (description, router
// set-up, listing) and prints how many it got and the wall time, for bench/lab-igd2.sh.
//   velmora_lab_listing LOCATION [--igd2]
#include "base/Array.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPRouter.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmora_lab_listing LOCATION [--igd2]\n");
        return 2;
    }
    vel::SearchOptions options;
    options.igd2 = argc > 2 && std::strcmp(argv[2], "--igd2") == 0;
    auto start = std::chrono::steady_clock::now();
    try {
        auto device = std::make_unique<vel::UPnPDevice>();
        device->load(argv[1]);
        vel::UPnPRouter router(device.release(), options);
        router.init();
        vel::Array<vel::UPnPRouter::PortMapInfo> list;
        router.getPortMaps(list);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (router.lastFailure()) {
            std::fprintf(stderr, "listing failed: %s\n", router.lastFailure().text().c_str());
            return 1;
        }
        std::printf("%d %.3f\n", list.count(), took.count());
    } catch (vel::Exception&) {
        std::fprintf(stderr, "cannot read the description at %s\n", argv[1]);
        return 1;
    }
    return 0;
}
