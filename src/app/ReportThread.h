// SPDX-License-Identifier: MIT
#pragma once

#include "upnp/SearchOptions.h"

#include <QString>
#include <QThread>

// Makes the router report of Help > Router Report (vel::GatewayReport) away from the window: a
// search of its own, routers of its own (none the window uses), a trial mapping on each, and the
// PCP or NAT-PMP gateway at the default route. The text is English, as a bug report reads it.
class ReportThread : public QThread {
    Q_OBJECT

public:
    explicit ReportThread(QObject* parent);
    ~ReportThread() override;

    // Starts a report; only while no run is going.
    void start(const vel::SearchOptions& options, int seconds);

signals:
    // The last act of a run: the report's text (or why there is none).
    void reportReady(const QString& text);

protected:
    void run() override;

private:
    vel::SearchOptions options_;
    int seconds_ = 2;
};
