// SPDX-License-Identifier: MIT
#include "cli/Output.h"

#include "cli/Options.h"
#include "cli/Text.h"
#include "keep/GatewayProtocol.h"
#include "upnp/UPnPDevice.h"
#include "upnp/UPnPFailure.h"
#include "upnp/UPnPService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vel::cli {

const char* const program = "velmora-cli";

namespace {

// Gives the JSON "kind" of a failure; the names match the enumerators.
const char* kindName(UPnPFailure::Kind kind) {
    switch (kind) {
    case UPnPFailure::none:
        return "none";
    case UPnPFailure::fault:
        return "fault";
    case UPnPFailure::refused:
        return "refused";
    case UPnPFailure::timedOut:
        return "timedOut";
    case UPnPFailure::notUPnP:
        return "notUPnP";
    case UPnPFailure::unreachable:
        return "unreachable";
    case UPnPFailure::noService:
        return "noService";
    case UPnPFailure::stillListed:
        return "stillListed";
    }
    // Reached only by a value outside the listed enumerators.
    return "unknown";
}

} // namespace

std::string utf8(const std::string& bytes) {
    return toUtf8(bytes);
}

Json mappingJson(const UPnPRouter::PortMapInfo& m) {
    Json j = Json::object();
    j["protocol"] = str(m.protocolName());
    j["externalPort"] = m.externalPort;
    j["internalClient"] = utf8(m.internalClient);
    j["internalPort"] = m.internalPort;
    j["remoteHost"] = utf8(m.remoteHost);
    j["enabled"] = m.enabled;
    j["leaseDuration"] = m.leaseDuration;
    j["lease"] = leaseText(m.leaseDuration);
    j["description"] = utf8(m.description);
    return j;
}

// The order of the findings is kept in the array.
Json findingsJson(const std::vector<Finding>& findings) {
    Json list = Json::array();
    for (const Finding& f : findings) {
        Json j = Json::object();
        j["kind"] = f.name();
        j["text"] = utf8(f.text());
        list.push_back(std::move(j));
    }
    return list;
}

std::string findingNotes(const std::vector<Finding>& findings) {
    std::string text;
    for (const Finding& f : findings)
        text += "note: " + printable(f.text()) + "\n";
    return text;
}

// First pass: widths grows to the longest row, and each column takes its widest cell. Rows
// [["a","bbb"],["cc","d"]] give widths [2,3], so the output is "a   bbb\n" and "cc  d\n".
std::string table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    std::string text;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            // The last cell of a row gets no padding, so no line ends in spaces.
            if (i + 1 < row.size())
                text.append(widths[i] - row[i].size() + 2, ' ');
        }
        text += '\n';
    }
    return text;
}

// Uses the JSON library's formatting with a two-space indent and non-ASCII left as UTF-8. replace
// turns invalid UTF-8 into replacement characters instead of throwing.
std::string dump(const Json& document) {
    // Every text went through utf8(); replace guards what a future caller forgets.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Writes the message and the help hint to err. With --json it also writes {"error": {"exitCode",
// "message"}} to out. Options after the failing one are not parsed yet, so --json counts only if
// it came earlier.
int Cli::usageError(const std::string& message) {
    std::fprintf(io_.err, "%s: %s\nTry '%s --help' for more information.\n", program, message.c_str(),
                 program);
    if (options_->json) {
        Json detail = Json::object();
        detail["exitCode"] = static_cast<int>(exitUsage);
        detail["message"] = utf8(message);
        Json doc = Json::object();
        doc["error"] = std::move(detail);
        std::fputs(dump(doc).c_str(), io_.out);
    }
    return exitUsage;
}

// detail may already carry fields; exitCode and message are added to them. Text on err goes
// through printable, and text in the document goes through utf8.
int Cli::fail(int code, const std::string& message, Json detail) {
    std::fprintf(io_.err, "%s: %s\n", program, printable(message).c_str());
    if (options_->json) {
        detail["exitCode"] = code;
        detail["message"] = utf8(message);
        Json doc = Json::object();
        doc["error"] = std::move(detail);
        std::fputs(dump(doc).c_str(), io_.out);
    }
    return code;
}

void Cli::warn(const std::string& message) {
    std::fprintf(io_.err, "%s: %s\n", program, printable(message).c_str());
}

// Turns a failed gateway action into a message, an exit code and a JSON detail holding "kind" plus
// fields that depend on that kind.
int Cli::failAction(const std::string& what, const UPnPFailure& failure) {
    Json detail = Json::object();
    detail["kind"] = kindName(failure.kind);
    switch (failure.kind) {
    case UPnPFailure::fault: {
        std::string name = upnpErrorName(failure.code);
        std::string reason = upnpErrorReason(failure.code);
        std::string gateway = str(failure.description);
        // The message is built from the error code, its standard name or a note that it has none,
        // the standard reason if known, and the gateway's own description.
        std::string message = what + ": the gateway refused it with error " + std::to_string(failure.code);
        message += name.empty() ? " (not a standard code)" : " " + name;
        if (!reason.empty())
            message += ": " + reason;
        // The gateway's wording is added only when it says something beyond the standard name.
        if (!gateway.empty() && gateway != name)
            message += " (gateway says \"" + gateway + "\")";
        // A nonzero sentCode replaces the whole message with the failure's own text, and records
        // who holds the entry.
        if (failure.sentCode != 0) {
            message = what + ": " + str(failure.text());
            detail["sentCode"] = failure.sentCode;
            detail["heldBy"] = utf8(str(failure.heldBy));
        }
        detail["code"] = failure.code;
        detail["name"] = name;
        detail["reason"] = reason;
        detail["gatewayDescription"] = utf8(gateway);
        if (failure.httpStatus != 0)
            detail["httpStatus"] = failure.httpStatus;
        return fail(exitRefused, message, std::move(detail));
    }
    case UPnPFailure::noService:
        // Without a local address the gateway was not reachable; otherwise it has nothing to take it.
        return fail(exitCodeOf(gravityOf(failure)), what + ": " + str(failure.text()), std::move(detail));
    case UPnPFailure::stillListed:
        return fail(exitRefused, what + ": " + str(failure.text()), std::move(detail));
    case UPnPFailure::none:
        // A failure of kind none still means the action did not succeed, so it counts as a network
        // failure.
        return fail(exitNetwork, what + ": the gateway gave no usable answer", std::move(detail));
    default:
        if (failure.httpStatus != 0)
            detail["httpStatus"] = failure.httpStatus;
        return fail(exitNetwork, what + ": " + str(failure.text()), std::move(detail));
    }
}

// Gravity::network, and any value outside the enumerators, falls through to exitNetwork.
int exitCodeOf(Gravity gravity) {
    switch (gravity) {
    case Gravity::none:
        return exitSuccess;
    case Gravity::refused:
        return exitRefused;
    case Gravity::noRouter:
        return exitNoRouter;
    case Gravity::network:
        break;
    }
    return exitNetwork;
}

// Exactly one of the two forms is written, chosen by --json.
int Cli::finish(const Json& document, const std::string& text) {
    if (options_->json)
        std::fputs(dump(document).c_str(), io_.out);
    else
        std::fputs(text.c_str(), io_.out);
    // A write error shows up on the flush or in the stream's error flag. The run then fails even
    // though the work itself was done.
    if (std::fflush(io_.out) != 0 || std::ferror(io_.out))
        return fail(exitNetwork, std::string("cannot write the output: ") + std::strerror(errno));
    return exitSuccess;
}

std::string Cli::routerLabel(UPnPRouter& router) const {
    return "\"" + str(router.friendlyName()) + "\" at " + str(router.device()->location);
}

Json Cli::routerJson(int index, UPnPRouter& router) {
    Json j = Json::object();
    // An index of 0 or below becomes null in the document.
    j["index"] = index > 0 ? Json(index) : Json();
    j["protocol"] = gatewayProtocolName(GatewayProtocol::upnp);
    j["friendlyName"] = utf8(router.friendlyName());
    j["location"] = utf8(router.device()->location);
    return j;
}

// Empty addresses become null rather than "". "note" is null, or an object with the note's kind
// and text when noteLine has something to say.
Json Cli::searchJson(int index, UPnPRouter& router, const String& external, const String& local) {
    Json j = routerJson(index, router);
    j["externalAddress"] = external.isEmpty() ? Json() : Json(utf8(external));
    j["localAddress"] = local.isEmpty() ? Json() : Json(utf8(local));
    Json services = Json::array();
    for (UPnPService* s : router.connectionServices()) {
        Json service = Json::object();
        service["serviceType"] = utf8(s->serviceType);
        service["controlURL"] = utf8(s->controlURL);
        services.push_back(std::move(service));
    }
    j["services"] = std::move(services);
    std::string note = noteLine(router);
    if (note.empty()) {
        j["note"] = Json();
    } else {
        Json why = Json::object();
        why["kind"] = UPnPRouter::noteName(router.descriptionNote());
        why["text"] = utf8(note);
        j["note"] = std::move(why);
    }
    return j;
}

} // namespace vel::cli
