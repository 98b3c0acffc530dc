// SPDX-License-Identifier: MIT
// The outside view: velmora-cli probe-server, probe, and what check --from and --stun add.

#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/ServiceManager.h"
#include "cli/Text.h"
#include "outside/OutsideSettings.h"
#include "outside/ProbeClient.h"
#include "outside/ProbeServer.h"
#include "outside/StunClient.h"
#include "upnp/UPnPRouter.h"

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace vel::cli {

namespace {

// Protocol 0 is TCP and any other value UDP, the same split probe uses for its labels.
ProbeProtocol probeProtocol(int protocol) {
    return protocol == 0 ? ProbeProtocol::tcp : ProbeProtocol::udp;
}

Json checkJson(const OutsideCheck& c) {
    return {{"verdict", outsideVerdictName(c.verdict)},
            {"seen", probeOutcomeText(c.seen)},
            {"listenedHere", c.listenedHere},
            {"text", c.text()}};
}

} // namespace

// --from and --stun override the saved settings. A file that fails to load only warns, and the run
// goes on with what settings holds. An unreadable secret fails the run with a usage exit code.
int Cli::outsideSettings(std::string& url, std::vector<std::string>& stun, std::string& secret) {
    const Options& o = *options_;
    OutsideSettings settings;
    std::string error;
    std::string path = OutsideSettings::defaultPath();
    if (!path.empty() && !settings.load(path, error))
        warn("the outside settings are not used: " + error);
    url = o.from.value_or(settings.probeServer);
    // Servers from --stun replace the saved list; they are not added to it.
    stun = o.stun.empty() ? settings.stunServers : o.stun;
    if (!probeSecret(o.secretFile.value_or(""), secret, error))
        return fail(exitUsage, "cannot read the secret: " + error);
    return exitSuccess;
}

OutsideView Cli::outsideView(const std::string& external, const std::string& localIP,
                             const std::vector<UPnPRouter::PortMapInfo>& mappings) {
    OutsideView view;
    std::string secret;
    // outsideSettings has already reported the failure through fail. The view then carries only
    // this error, and nothing is asked.
    if (outsideSettings(view.url, view.stunServers, secret) != exitSuccess) {
        view.error = "the probe server's secret cannot be read";
        return view;
    }
    if (!view.url.empty()) {
        std::vector<OutsideTarget> targets;
        for (std::size_t i = 0; i < mappings.size(); ++i) {
            const UPnPRouter::PortMapInfo& m = mappings[i];
            // Only mappings to this computer's own address can be tested. mappingIndex records
            // where each target came from: with mappings [other host, local, local], the targets
            // are the last two and mappingIndex is [1, 2].
            if (utf8(m.internalClient) != localIP)
                continue;
            targets.push_back({probeProtocol(m.protocol), m.externalPort, m.internalPort});
            view.mappingIndex.push_back(i);
        }
        Progress progress(io_.err, io_.errIsTerminal, "Testing from outside");
        view.report = ProbeClient(view.url, secret).test(targets);
        view.asked = true;
    }
    if (!view.stunServers.empty()) {
        Progress progress(io_.err, io_.errIsTerminal, "Asking the STUN servers");
        StunClient client;
        view.stun = client.ask(view.stunServers);
        view.stunPort = client.localPort();
        // compareMappings derives the mapping behaviour from the answers and fills behaviourText.
        view.behaviour = compareMappings(view.stun, view.behaviourText);
    }
    // The address the internet sees, from the probe server or else the first STUN answer.
    std::string seen = view.report.ok ? view.report.address : std::string();
    for (const StunAnswer& a : view.stun)
        if (seen.empty() && a.mapping)
            seen = a.mapping->address.text();
    view.seenAddress = seen;
    // The address the router reports is compared with the one seen from outside; a difference
    // yields the text about another NAT.
    view.otherNat = otherNatText(external, seen);
    return view;
}

// Adds the outside results to the JSON and text already built for a router. It sets found whenever
// something calls for attention: another NAT, a failed probe, an unreachable mapping or a STUN
// server without an answer.
void Cli::addOutsideView(const OutsideView& view, Json& router, Json& list, Json& doc,
                         std::string& routerText, std::vector<std::string>& mappingText, bool& found) {
    if (!view.otherNat.empty()) {
        router["findings"].push_back({{"kind", "otherNat"}, {"text", view.otherNat}});
        routerText += "   ! " + view.otherNat + "\n";
        found = true;
    }
    if (!view.url.empty()) {
        Json outside = {{"probeServer", view.url},
                        {"address", view.report.ok ? Json(view.report.address) : Json()},
                        {"requests", view.report.requestsSent},
                        {"error", view.report.ok ? Json() : Json(view.report.error)}};
        if (view.report.ok) {
            routerText +=
                "outside: the probe server saw this network at " + printable(view.report.address) + "\n";
        } else {
            routerText += "outside: no test from outside: " + printable(view.report.error) + "\n";
            found = true;
        }
        // The k-th check belongs to the k-th target, whose mapping sits at mappingIndex[k]. With
        // mappingIndex [1, 2], check 0 goes to list[1]. Stopping at the shorter list keeps both
        // indexes in range.
        for (std::size_t k = 0; k < view.mappingIndex.size() && k < view.report.checks.size(); ++k) {
            const OutsideCheck& c = view.report.checks[k];
            std::size_t i = view.mappingIndex[k];
            list[i]["outside"] = checkJson(c);
            mappingText[i] += "   outside: " + c.text() + "\n";
            found = found || c.verdict != OutsideVerdict::reachable;
        }
        doc["outside"] = std::move(outside);
    }
    if (!view.stunServers.empty()) {
        Json answers = Json::array();
        std::string text;
        for (const StunAnswer& a : view.stun) {
            answers.push_back({{"server", a.server},
                               {"serverAddress", a.serverAddress.empty() ? Json() : Json(a.serverAddress)},
                               {"mapped", a.mapping ? Json(a.mapping->text()) : Json()},
                               {"error", a.mapping ? Json() : Json(a.error)}});
            text += "STUN " + printable(a.server) + ": " +
                    (a.mapping ? "this computer's port " + std::to_string(view.stunPort) + " is seen as " +
                                     a.mapping->text()
                               : printable(a.error)) +
                    "\n";
            found = found || !a.mapping;
        }
        text += "STUN: " + view.behaviourText + "\n";
        doc["stun"] = {{"localPort", view.stunPort},
                       {"answers", std::move(answers)},
                       {"mappingBehaviour", mappingBehaviourName(view.behaviour)},
                       {"text", view.behaviourText}};
        // The STUN summary is appended as one extra entry after the per-mapping texts, so
        // mappingText grows by one.
        mappingText.push_back(text);
    }
}

// Tests a single port from outside. The internal port defaults to the external one. The exit code
// is exitFindings when the port is not reachable, even though the output was written.
int Cli::probe() {
    const Options& o = *options_;
    std::string url, secret;
    std::vector<std::string> stun;
    int code = outsideSettings(url, stun, secret);
    if (code != exitSuccess)
        return code;
    if (url.empty())
        return usageError("'probe' needs --from URL (or a probe server in the outside settings)");
    // parse has already validated these arguments, so the optionals are dereferenced directly.
    int protocol = *parseProtocol(o.args[0]);
    int port = *parsePort(o.args[1]);
    int internal = o.args.size() > 2 ? *parsePort(o.args[2]) : port;
    OutsideReport report;
    {
        Progress progress(io_.err, io_.errIsTerminal, "Testing from outside");
        report = ProbeClient(url, secret).test({{probeProtocol(protocol), port, internal}});
    }
    if (!report.ok)
        return fail(exitNetwork, report.error, {{"probeServer", url}});
    // Exactly one target was sent, so its verdict is the first check.
    const OutsideCheck& c = report.checks.at(0);
    Json doc = {{"probeServer", url},
                {"address", report.address},
                {"protocol", protocol == 0 ? "TCP" : "UDP"},
                {"externalPort", port},
                {"internalPort", internal}};
    Json verdict = checkJson(c);
    // The verdict's fields sit at the top level of the document, next to the probe details.
    for (auto& [k, v] : verdict.items())
        doc[k] = v;
    std::string text = std::string(protocol == 0 ? "TCP " : "UDP ") + std::to_string(port) + " at " +
                       printable(report.address) + ": " + c.text() + "\n";
    code = finish(doc, text);
    if (code != exitSuccess)
        return code;
    return c.verdict == OutsideVerdict::reachable ? exitSuccess : exitFindings;
}

namespace {

ProbeServer* runningServer = nullptr;

} // namespace

// Runs the probe server in the foreground until a signal stops it or the server loop fails. The
// result is exitSuccess after a signal, exitNetwork after a socket error.
int Cli::probeServer() {
    const Options& o = *options_;
    ProbeServerSettings settings;
    if (!o.listen.empty())
        settings.listen = o.listen;
    for (const std::string& p : o.trustedProxies)
        settings.trustedProxies.push_back(*IpAddress::parse(p));
    std::string error;
    if (!probeSecret(o.secretFile.value_or(""), settings.secret, error))
        return fail(exitUsage, "cannot read the secret: " + error);
    const bool journal = ServiceManager::toJournal(io_.err);
    std::FILE* err = io_.err;
    // When journal is true each line starts with "<priority>", the syslog-level prefix the systemd
    // journal reads from its input. Each line is flushed at once.
    settings.log = [err, journal](int priority, const std::string& line) {
        if (journal)
            std::fprintf(err, "<%d>", priority);
        std::fprintf(err, "%s\n", printable(line).c_str());
        std::fflush(err);
    };
    ProbeServer server(settings);
    try {
        server.open();
    } catch (BindException& e) {
        return fail(exitNetwork, std::string("cannot listen: ") + std::strerror(e.code()));
    } catch (SocketException& e) {
        // EINVAL from open means a --listen value that is not an address and port, so it counts as
        // a usage error.
        return fail(e.code() == EINVAL ? exitUsage : exitNetwork,
                    e.code() == EINVAL ? "--listen takes ADDRESS:PORT or [IPV6]:PORT"
                                       : std::string("cannot listen: ") + std::strerror(e.code()));
    }
    // SIGTERM and SIGINT end the server cleanly: a thread takes them and stops the loop.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // SIGUSR1 is in the set only so that the waiter can be woken after run returns without a
    // signal.
    sigaddset(&set, SIGUSR1);
    sigset_t old;
    // The mask is set before the thread starts so that the thread inherits it. sigwait needs the
    // signals blocked, and blocking them also keeps their default action from ending the process.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    // Set before the waiter exists and cleared only after join, so the waiter never sees a
    // dangling pointer.
    runningServer = &server;
    std::thread waiter([set] {
        int signal = 0;
        sigwait(&set, &signal);
        if (runningServer)
            runningServer->stop();
    });
    int code = exitSuccess;
    try {
        server.run();
    } catch (SocketException& e) {
        // The server's log is used, so this line reaches the journal with an error priority.
        settings.log(3, std::string("the probe server stopped: ") + std::strerror(e.code()));
        code = exitNetwork;
    }
    // Wakes the waiter if no signal came.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    runningServer = nullptr;
    // Restores the caller's mask, which matters when several commands run in one process.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    settings.log(5, "probe server stopped");
    return code;
}

} // namespace vel::cli
