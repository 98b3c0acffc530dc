// SPDX-License-Identifier: MIT
// The status line's words for the end of each worker job.
#include "ActionText.h"

#include "QtText.h"
#include "Translations.h"

#include <QStringList>

using PortMapInfo = vel::UPnPRouter::PortMapInfo;

namespace {

bool isPinhole(const vel::HeldEntry& e) {
    return e.kind == vel::HeldEntry::Kind::pinhole;
}

} // namespace

// Names the UPnP delete failures first and then the held-record failures. Each group names at most
// namedFailures entries and counts the rest, so 5 UPnP failures give 3 named lines and "2 more
// port maps not deleted". When nothing failed and no note was left, the list stays empty and the
// result is an empty string.
QString ActionText::deleted(const VelmoraThread::Deleted& deleted) {
    QStringList lines;
    const auto& failed = deleted.failures;
    for (std::size_t i = 0; i < failed.size() && i < namedFailures; ++i) {
        const PortMapInfo& info = failed[i].first;
        lines << tr("Port map not deleted: %1 - %2 %3 - %4: %5")
                     .arg(QtText::fromLib(info.description), info.protocolName().c_str(),
                          QString::number(info.externalPort), QtText::fromLib(info.internalClient),
                          QtText::failure(failed[i].second));
    }
    // %n lets tr pick the plural form; the number is what namedFailures leaves over, so 7 failures
    // give 4.
    if (failed.size() > namedFailures)
        lines << tr("%n more port maps not deleted", nullptr, static_cast<int>(failed.size() - namedFailures));
    // The held failures have their own cap of namedFailures, separate from the UPnP ones above, so
    // up to 6 entries can be named in all.
    const auto& heldFailed = deleted.heldFailures;
    for (std::size_t i = 0; i < heldFailed.size() && i < namedFailures; ++i) {
        const vel::HeldEntry& e = heldFailed[i].first;
        // The reason is computed once per entry, before the pinhole or port map wording is chosen.
        const QString why = heldFailure(heldFailed[i].second);
        // Any kind other than pinhole is worded as a port map.
        if (isPinhole(e))
            lines << tr("IPv6 pinhole not closed: %1 %2 - %3: %4")
                         .arg(QtText::protocol(e.protocol), QString::number(e.internalPort),
                              QtText::fromUtf8(e.internalClient), why);
        else
            lines << tr("Port map not deleted: %1 - %2 %3 - %4: %5")
                         .arg(QtText::fromUtf8(e.description), QtText::protocol(e.protocol),
                              QString::number(e.externalPort), QtText::fromUtf8(e.internalClient), why);
    }
    if (heldFailed.size() > namedFailures)
        lines << tr("%n more port maps not deleted", nullptr, static_cast<int>(heldFailed.size() - namedFailures));
    // One word on the record is enough: each failure has the same cause.
    if (!deleted.heldNotes.empty())
        lines << tr("Deleted, but the record of what this computer holds still names it: %1")
                     .arg(QtText::fromUtf8(deleted.heldNotes.front()));
    // Each line becomes its own row of the status text.
    return lines.join(QLatin1Char('\n'));
}

// One pass counts the successes and names only the first namedFailures failures; later failures
// are only counted.
QString ActionText::restored(const std::vector<vel::Restored>& restored, const QString& unrecorded) {
    QStringList lines;
    int added = 0, failed = 0;
    for (const vel::Restored& r : restored) {
        if (!r.failure) {
            ++added;
            continue;
        }
        // The count goes up before the comparison, so with namedFailures at 3 the fourth failure
        // is the first one skipped.
        if (++failed > namedFailures)
            continue;
        const vel::PortMapping& m = r.entry.mapping;
        // An empty host is shown as this computer.
        lines << tr("Saved port map not added again: %1 - %2 %3 - %4: %5")
                     .arg(QString::fromLatin1(m.description.c_str()), QString::fromLatin1(m.protocolName()),
                          QString::number(m.externalPort),
                          r.host.empty() ? tr("this computer") : QString::fromStdString(r.host),
                          QtText::failure(r.failure));
    }
    // With 5 failures, 3 are named above and this line reports 2.
    if (failed > namedFailures)
        lines << tr("Further saved port maps not added again: %1").arg(failed - namedFailures);
    // Prepended because the success count is known only after the loop, yet it should lead the
    // text.
    if (added > 0)
        lines.prepend(tr("Saved port maps added again: %1").arg(added));
    // The keeper note comes last, whatever the outcomes were.
    if (!unrecorded.isEmpty())
        lines << unrecorded;
    return lines.join(QLatin1Char('\n'));
}

// A failure that tests true takes precedence over the added entry; with neither, the text is
// empty. The wording then depends on keep: either the keeper renews the entry, or the gateway
// drops it when its lease ends.
QString ActionText::heldAdded(const VelmoraThread::Added& added) {
    if (const VelmoraThread::HeldFailure& failure = added.heldFailure)
        return tr("Port map not created: %1").arg(heldFailure(failure));
    const std::optional<vel::HeldEntry>& e = added.heldAdded;
    if (!e)
        return QString();
    // Both leases are shown so that the user sees where the granted lifetime differs from
    // defaultLifetime; both are narrowed to int for QtText::lease.
    const QString granted = QtText::lease(static_cast<int>(e->lifetime));
    const QString asked = QtText::lease(static_cast<int>(vel::PortControlActions::defaultLifetime));
    return e->keep ? tr("%1 port maps always end: the gateway granted %2 (%3 asked for); the keeper "
                        "renews this one while it runs")
                         .arg(QtText::fromUtf8(vel::gatewayProtocolName(e->via)), granted, asked)
                   : tr("%1 port maps always end: the gateway granted %2 (%3 asked for), then it "
                        "drops this one unless it is kept")
                         .arg(QtText::fromUtf8(vel::gatewayProtocolName(e->via)), granted, asked);
}

// Uses the same order as heldAdded: a failure first, then the entry, and empty when there is
// neither. The keeper note goes on a line of its own.
QString ActionText::pinholeOpened(const VelmoraThread::Added& opened) {
    if (const VelmoraThread::HeldFailure& failure = opened.heldFailure)
        return tr("IPv6 pinhole not opened: %1").arg(heldFailure(failure));
    const std::optional<vel::HeldEntry>& e = opened.heldAdded;
    if (!e)
        return QString();
    QString note = tr("IPv6 pinhole opened over %1: %2 port %3 of %4, for %5")
                       .arg(QtText::fromUtf8(vel::gatewayProtocolName(e->via)), QtText::protocol(e->protocol),
                            QString::number(e->internalPort), QtText::fromUtf8(e->internalClient),
                            QtText::lease(static_cast<int>(e->lifetime)));
    if (e->keep)
        note += QLatin1Char('\n') + tr("The keeper renews it while it runs");
    return note;
}

// Checks the causes in a fixed order: the UPnP failure, then port control, then the record, then
// no gateway. The first one that is set gives the text, so when several are set only that one is
// named. With no cause set the result is empty.
QString ActionText::heldFailure(const VelmoraThread::HeldFailure& failure) {
    if (failure.upnp)
        return QtText::failure(failure.upnp);
    if (failure.portControl)
        return translated(failure.portControl.message());
    if (!failure.record.empty())
        return tr("the record of what this computer holds there cannot be used: %1")
            .arg(QtText::fromUtf8(failure.record));
    if (failure.noGateway)
        return tr("there is no gateway for IPv6 pinholes: the router offers no IPv6 firewall service "
                  "(WANIPv6FirewallControl), and there is no IPv6 default gateway to ask over PCP");
    return QString();
}

// Empty without a gateway; otherwise the protocol name and the gateway's address.
QString ActionText::portControl(const std::optional<vel::PortControlGateway>& gateway) {
    if (!gateway)
        return QString();
    const QString name = tr("%1 gateway %2")
                             .arg(QString::fromLatin1(gateway->protocolName()),
                                  QString::fromStdString(gateway->address.text()));
    // As a UPnP router's entry: the external address first, when the gateway told it.
    return gateway->externalAddress
               ? QString::fromStdString(gateway->externalAddress->text()) + QStringLiteral(" - ") + name
               : name;
}

// The none case breaks out to the text after the switch, and that text also covers any kind not
// listed.
QString ActionText::pinholeVia(const VelmoraThread::PinholeVia& via, const QString& routerText) {
    switch (via.kind) {
    case VelmoraThread::PinholeVia::upnp:
        return tr("Opened through the IPv6 firewall service of %1").arg(routerText);
    case VelmoraThread::PinholeVia::portControl:
        return tr("Opened over PCP at the IPv6 gateway %1").arg(QString::fromStdString(via.address));
    case VelmoraThread::PinholeVia::none:
        break;
    }
    return tr("No gateway is known to open it: the router offers no IPv6 firewall service, and there is no "
              "IPv6 default gateway to ask over PCP");
}
