// SPDX-License-Identifier: MIT
#pragma once

#include "VelmoraThread.h"
#include "keep/PortControlGateway.h"
#include "keep/SavedListing.h"

#include <QCoreApplication>
#include <QString>

#include <optional>
#include <vector>

// What the status line says about the end of a worker's job: the deletes, re-adds, adds over
// PCP or NAT-PMP and pinholes that did or did not happen, in the user's language.
class ActionText {
    // Its texts are the window's.
    Q_DECLARE_TR_FUNCTIONS(Velmora)

public:
    // Failed deletes and re-adds named one by one; the rest are counted.
    static constexpr int namedFailures = 3;

    // The records a delete could not remove; empty when all went.
    static QString deleted(const VelmoraThread::Deleted& deleted);
    // How the re-adds went; `unrecorded` is the note that a keeper could not be told of them.
    static QString restored(const std::vector<vel::Restored>& restored, const QString& unrecorded);
    // An add over PCP or NAT-PMP: what the gateway granted, or why nothing.
    static QString heldAdded(const VelmoraThread::Added& added);
    // A pinhole: where it was opened and for how long, or why not.
    static QString pinholeOpened(const VelmoraThread::Added& opened);
    // Why an action on the held record's entries did not succeed.
    static QString heldFailure(const VelmoraThread::HeldFailure& failure);
    // The PCP or NAT-PMP gateway as the router box names it; empty without one.
    static QString portControl(const std::optional<vel::PortControlGateway>& gateway);
    // Where the next pinhole goes, for the pinhole dialog; `routerText` names the router.
    static QString pinholeVia(const VelmoraThread::PinholeVia& via, const QString& routerText);
};
