// SPDX-License-Identifier: MIT
// Reaches the router known from before with one description fetch, beside the first search.
#include "KnownRouterThread.h"

#include "keep/KnownRouter.h"
#include "upnp/UPnPRouter.h"

#include <exception>

KnownRouterThread::KnownRouterThread(QObject* parent) : QThread(parent) {
    qRegisterMetaType<KnownRouterThread::Opened>();
}

KnownRouterThread::~KnownRouterThread() {
    wait();
}

void KnownRouterThread::open(const vel::SavedRouter& known, const vel::SearchOptions& options) {
    known_ = known;
    options_ = options;
    start();
}

void KnownRouterThread::run() {
    Opened result;
    result.known = known_;
    try {
        vel::FoundRouter found = vel::openKnownRouter(known_, options_);
        if (found.router) {
            result.router = std::shared_ptr<vel::UPnPRouter>(std::move(found.router));
            const vel::String address = result.router->getExternalIPAddress();
            result.address = {std::string(address.c_str(), static_cast<std::size_t>(address.length())),
                              !address.isEmpty() || !result.router->lastFailure()};
        }
    } catch (const std::exception&) {
        // Out of memory: the search finds the router as it always did.
        result.router.reset();
    }
    emit opened(result);
}
