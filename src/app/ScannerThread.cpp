// SPDX-License-Identifier: MIT
#include "ScannerThread.h"

#include "base/Exceptions.h"
#include "upnp/UPnPRouter.h"

#include <exception>
#include <future>
#include <tuple>
#include <utility>

ScannerThread::ScannerThread(QObject* parent) : QThread(parent) {}

ScannerThread::~ScannerThread() {
    // The window waits before it goes; this covers any other owner.
    wait();
}

void ScannerThread::run() {
    // Clear first: whatever is left in the list after a failure was made by this run and
    // has no other owner yet.
    routers_.clear();
    routerCount_ = 0;
    searchFailed_ = false;
    searchError_ = 0;
    portControl_.reset();
    portControlFailure_ = vel::PortControlFailure();
    // The probe ends within the search's time, so it adds none.
    auto probe = std::async(std::launch::async, [] {
        vel::PortControlFailure failure;
        auto gateway =
            vel::findPortControlGateway(std::nullopt, failure, vel::optionsWithin(searchSeconds * 1000));
        return std::make_pair(gateway, failure);
    });
    try {
        routerCount_ = vel::findRouters(routers_, searchSeconds, options_);
    } catch (const vel::Exception& e) {
        for (vel::UPnPRouter* router : routers_)
            delete router;
        routers_.clear();
        routerCount_ = 0;
        searchFailed_ = true;
        if (const auto* socketError = dynamic_cast<const vel::SocketException*>(&e))
            searchError_ = socketError->code();
    }
    try {
        std::tie(portControl_, portControlFailure_) = probe.get();
    } catch (const std::exception&) {
        // Memory ran out in the probe: the search's result still stands.
        portControl_.reset();
    }
}
