// SPDX-License-Identifier: MIT
// The router search, and the routers' external addresses, off the GUI thread.
#include "ScannerThread.h"

#include "base/Exceptions.h"
#include "upnp/UPnPRouter.h"

#include <chrono>
#include <exception>
#include <string>
#include <future>
#include <tuple>
#include <utility>

ScannerThread::ScannerThread(QObject* parent) : QThread(parent) {
    qRegisterMetaType<ScannerThread::ExternalAddress>();
    qRegisterMetaType<std::shared_ptr<vel::UPnPRouter>>();
}

ScannerThread::~ScannerThread() {
    // The window waits before it goes; this covers any other owner.
    wait();
}

void ScannerThread::run() {
    // Clear first: whatever is left in the list after a failure was made by this run and
    // has no other owner yet.
    routers_.clear();
    found_.clear();
    addresses_.clear();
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
    for (vel::UPnPRouter* router : routers_)
        found_.emplace_back(router);
    auto ask = [](std::shared_ptr<vel::UPnPRouter> r) {
        const vel::String address = r->getExternalIPAddress();
        return ExternalAddress{std::string(address.c_str(), static_cast<std::size_t>(address.length())),
                               !address.isEmpty() || !r->lastFailure()};
    };
    // One router that never answers holds up only its own question, not the others', and not the
    // report for longer than addressWaitMs. Each question touches its own router alone.
    std::vector<std::future<ExternalAddress>> asked;
    for (const std::shared_ptr<vel::UPnPRouter>& router : found_) {
        try {
            asked.push_back(std::async(std::launch::async, ask, router));
        } catch (const std::exception&) {
            // No thread to spare: the router is shown without its address, as an unanswered one.
            asked.emplace_back();
        }
    }
    try {
        std::tie(portControl_, portControlFailure_) = probe.get();
    } catch (const std::exception&) {
        // Memory ran out in the probe: the search's result still stands.
        portControl_.reset();
    }
    const auto answerBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(addressWaitMs);
    std::vector<bool> late(asked.size(), false);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        ExternalAddress address;
        if (asked[i].valid() && asked[i].wait_until(answerBy) == std::future_status::ready) {
            try {
                address = asked[i].get();
            } catch (const std::exception&) {
                // Out of memory: the router is shown without its address.
            }
        } else {
            late[i] = asked[i].valid();
        }
        addresses_.push_back(address);
    }
    emit searched();
    // From here on nothing the window reads changes; the late answers leave by value.
    for (std::size_t i = 0; i < asked.size(); ++i) {
        if (!late[i])
            continue;
        try {
            const ExternalAddress address = asked[i].get();
            if (address.answered)
                emit addressAnswered(found_[i], address);
        } catch (const std::exception&) {
            // Out of memory: the entry stays without its address.
        }
    }
}
