// SPDX-License-Identifier: MIT
#include "ReportThread.h"

#include "base/Exceptions.h"
#include "keep/GatewayReport.h"
#include "keep/PortControlGateway.h"
#include "upnp/UPnPRouter.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The parent only places the thread in the window's object tree; the run reads nothing from it.
ReportThread::ReportThread(QObject* parent) : QThread(parent) {}

ReportThread::~ReportThread() {
    // Waits for a run still going, so run() never writes a report or emits from a destroyed
    // object.
    wait();
}

void ReportThread::start(const vel::SearchOptions& options, int seconds) {
    options_ = options;
    seconds_ = seconds;
    QThread::start();
}

// Runs on the worker thread; every caught vel::Exception also ends in a text, so each run emits
// reportReady with something to show.
void ReportThread::run() {
    vel::GatewayReport report;
    std::string text;
    try {
        vel::Array<vel::UPnPRouter*> found;
        vel::findRouters(found, seconds_, options_);
        // Once wrapped here, the found routers are freed when this block ends, also when the
        // gateway probe or the report text throws.
        std::vector<std::unique_ptr<vel::UPnPRouter>> routers;
        for (vel::UPnPRouter* r : found)
            routers.emplace_back(r);
        for (const auto& r : routers)
            report.addRouter(*r);
        vel::PortControlFailure failure;
        // The gateway probe gets the search's time in milliseconds, e.g. seconds_ 2 gives 2000.
        if (auto gateway =
                vel::findPortControlGateway(std::nullopt, failure, vel::optionsWithin(seconds_ * 1000)))
            report.addPortControl(*gateway);
        else
            report.setPortControlFailure(failure.text());
        text = report.text();
    } catch (vel::SocketException& e) {
        text = std::string("the search failed: ") + std::strerror(e.code());
    } catch (vel::Exception&) {
        text = "the search failed";
    }
    emit reportReady(QString::fromUtf8(text.c_str()));
}
