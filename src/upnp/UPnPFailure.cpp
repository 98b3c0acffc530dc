// SPDX-License-Identifier: MIT
#include "upnp/UPnPFailure.h"

#include "base/Exceptions.h"
#include "base/Translate.h"
#include "http/HttpClient.h"
#include "soap/SoapClient.h"

#include <cerrno>
#include <cstddef>
#include <exception>

namespace vel {

namespace {

// One row of an error table: the numeric code a gateway sends in its fault, the standard name
// shown beside it, and a reason sentence marked for translation that message() places into a
// template.
struct ErrorEntry {
    int code;
    const char* name;
    const char* reason;
};

// The UPnP device architecture's control errors and those of WANIPConnection and
// WANPPPConnection, versions 1 and 2.
constexpr ErrorEntry errorTable[] = {
    {401, "InvalidAction", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway does not know this action")},
    {402, "InvalidArgs",
     VELMORA_TRANSLATE_NOOP(
         "UPnPFailure",
         "the gateway rejected an argument (for example a host name where an address is needed)")},
    {403, "OutOfSync",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway's state changed during the action")},
    {501, "ActionFailed",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway could not carry out the action")},
    {600, "ArgumentValueInvalid", VELMORA_TRANSLATE_NOOP("UPnPFailure", "an argument value is not valid")},
    {601, "ArgumentValueOutOfRange",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "an argument value is out of range")},
    {602, "OptionalActionNotImplemented",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway does not offer this action")},
    {603, "OutOfMemory", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway is out of memory")},
    {604, "HumanInterventionRequired",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway needs attention by a person")},
    {605, "StringArgumentTooLong", VELMORA_TRANSLATE_NOOP("UPnPFailure", "a text argument is too long")},
    {606, "ActionNotAuthorized",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway does not allow this action (for example an internal "
                                           "host outside the range it serves)")},
    {607, "SignatureFailure",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway did not accept the signature")},
    {608, "SignatureMissing", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway needs a signed request")},
    {609, "NotEncrypted", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway needs an encrypted request")},
    {610, "InvalidSequence", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the request is out of sequence")},
    {611, "InvalidControlURL", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the control address is not valid")},
    {612, "NoSuchSession", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway knows no such session")},
    {703, "InactiveConnectionStateRequired",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the connection must be inactive for this")},
    {704, "ConnectionSetupFailed",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway could not set up the connection")},
    {705, "ConnectionSetupInProgress",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway is setting up the connection")},
    {706, "ConnectionNotConfigured",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the connection is not configured")},
    {707, "DisconnectInProgress", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway is disconnecting")},
    {708, "InvalidLayer2Address", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the layer 2 address is not valid")},
    {709, "InternetAccessDisabled",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "Internet access is disabled on the gateway")},
    {710, "InvalidConnectionType",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the connection type is not valid for this")},
    {711, "ConnectionAlreadyTerminated",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the connection is already ended")},
    {713, "SpecifiedArrayIndexInvalid",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "there is no mapping at that index")},
    {714, "NoSuchEntryInArray", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway holds no such mapping")},
    {715, "WildCardNotPermittedInSrcIP",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway needs a specific remote host")},
    {716, "WildCardNotPermittedInExtPort",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway needs a specific external port")},
    {718, "ConflictInMappingEntry",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the external port is already mapped to another computer")},
    {724, "SamePortValuesRequired",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway needs equal internal and external ports")},
    {725, "OnlyPermanentLeasesSupported",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway accepts only permanent mappings (lease duration 0)")},
    {726, "RemoteHostOnlySupportsWildcard",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway accepts only an empty remote host (any)")},
    {727, "ExternalPortOnlySupportsWildcard",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway accepts only an empty external port (any)")},
    {728, "NoPortMapsAvailable",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway has no room for another mapping")},
    {729, "ConflictWithOtherMechanisms",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the mapping conflicts with another mechanism of the gateway")},
    {730, "PortMappingNotFound", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway holds no such mapping")},
    {731, "ReadOnly", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the value cannot be changed")},
    {732, "WildCardNotPermittedInIntPort",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway needs a specific internal port")},
    {733, "InconsistentParameters",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the arguments contradict each other")},
};

// WANIPv6FirewallControl:1's own codes; the common ones below 700 come from errorTable.
constexpr ErrorEntry firewallTable[] = {
    {606, "ActionNotAuthorized",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway does not allow this pinhole (for example for another "
                                           "computer's address or a port below 1024)")},
    {701, "PinholeSpaceExhausted",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway has no room for another pinhole")},
    {702, "FirewallDisabled",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway's IPv6 firewall is turned off")},
    {703, "InboundPinholeNotAllowed",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway does not allow pinholes for incoming traffic")},
    {704, "NoSuchEntry", VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway holds no such pinhole")},
    {705, "ProtocolNotSupported",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway does not support this protocol")},
    {706, "InternalPortWildcardingNotAllowed",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway needs a specific internal port")},
    {707, "ProtocolWildcardingNotAllowed",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway needs a specific protocol")},
    {708, "WildCardNotPermittedInSrcIP",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway needs a specific remote host")},
    {709, "NoTrafficReceived",
     VELMORA_TRANSLATE_NOOP("UPnPFailure", "no packets have passed through the pinhole yet")},
};

// Linear scan with the table's size taken from its array type, so rows can be added without
// keeping a count by hand; returns the first row with that code, or null when no row has it.
template <std::size_t N> const ErrorEntry* findIn(const ErrorEntry (&table)[N], int code) {
    for (const ErrorEntry& e : table)
        if (e.code == code)
            return &e;
    return nullptr;
}

// Lookup for the architecture's general codes and those of the connection services; firewall
// faults go through findFirewallError instead.
const ErrorEntry* findError(int code) {
    return findIn(errorTable, code);
}

// The connection services' 7xx codes mean nothing to the firewall service.
const ErrorEntry* findFirewallError(int code) {
    // Firewall rows are tried first, so 606 gets the pinhole wording rather than the general one.
    if (const ErrorEntry* e = findIn(firewallTable, code))
        return e;
    // Below 700 the general table fills in, for example 402 InvalidArgs; from 700 up only firewall
    // rows count, so 718 yields null here although errorTable has a row for it.
    return code < 700 ? findError(code) : nullptr;
}

// The gateway's own text is shown in one line of printable bytes.
String printable(const String& text) {
    // Bytes 0 to 31 and 127 become spaces, so a fault text "No\r\nroom" becomes "No  room" before
    // trim() runs on it; bytes from 128 up pass unchanged because each char is cast to unsigned
    // first.
    String out(text);
    for (int i = 0; i < out.length(); ++i)
        if (static_cast<unsigned char>(out[i]) < 32 || out[i] == 127)
            out[i] = ' ';
    return out.trim();
}

// Wording for the system errors that explain an unreachable gateway; any other code returns null,
// and message() then falls back to the sentence without a reason.
const char* socketErrorText(int err) {
    switch (err) {
    case EHOSTUNREACH:
        return VELMORA_TRANSLATE_NOOP("UPnPFailure", "no route to host");
    case ENETUNREACH:
        return VELMORA_TRANSLATE_NOOP("UPnPFailure", "network unreachable");
    case ENETDOWN:
        return VELMORA_TRANSLATE_NOOP("UPnPFailure", "network down");
    case EADDRNOTAVAIL:
        return VELMORA_TRANSLATE_NOOP("UPnPFailure", "address not available");
    case ECONNRESET:
        return VELMORA_TRANSLATE_NOOP("UPnPFailure", "connection reset");
    default:
        return nullptr;
    }
}

// How each kind of failure is told.
struct Sentences {
    // Each field is one sentence template picked by a branch of message(); its %1 to %5 are filled
    // there in the order of the arg calls.
    const char* soapFault;
    const char* soapFaultSaying;
    const char* codeNameReason;
    const char* codeName;
    const char* code;
    const char* refused;
    const char* timedOutAfter;
    const char* timedOut;
    const char* notUPnP;
    const char* notUPnPStatus;
    const char* unreachable;
    const char* unreachableWhy;
    const char* noLocalAddress;
    const char* noService;
    const char* stillListed;
    const char* conflictSent;
};

// Aggregate initialization is positional: each string lands in the Sentences field at the same
// position, so a field added, removed or reordered there needs the same change here, or the
// sentences swap without any error.
constexpr Sentences said = {
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway answered with a SOAP fault"),
    //: %1 is the gateway's own description of the fault
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway answered with a SOAP fault: %1"),
    //: %1 is the UPnP error code, %2 its standard name, %3 the reason
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "%1 %2: %3"),
    //: %1 is the UPnP error code, %2 its standard name or the gateway's description
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "%1 %2"),
    //: a UPnP error code on its own, without a name
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "%1"),
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "connection refused"),
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "no answer within %1 s"),
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "no answer in time"),
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "the reply is not a UPnP answer"),
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "the reply is not a UPnP answer (HTTP %1)"),
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway cannot be reached"),
    //: %1 is why, for example "no route to host"
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "the gateway cannot be reached (%1)"),
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "no local address towards the router is known"),
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "the router has no connection service to send it to"),
    VELMORA_TRANSLATE_NOOP("UPnPFailure",
                           "the gateway answered that it deleted the mapping, but it still lists it"),
    //: %1 is the UPnP error code meant, %2 its standard name, %3 the reason, %4 the code the gateway
    //: sent instead, %5 the host that holds the port
    VELMORA_TRANSLATE_NOOP("UPnPFailure", "%1 %2: %3 (the gateway sent %4; %5 holds the port)"),
};

} // namespace

// An unknown code gives an empty string rather than null, so message() can test *name directly;
// the three functions below keep the same rule.
const char* upnpErrorName(int code) {
    const ErrorEntry* e = findError(code);
    return e ? e->name : "";
}

const char* upnpErrorReason(int code) {
    const ErrorEntry* e = findError(code);
    return e ? e->reason : "";
}

// Goes through the firewall lookup, so code 708 gives WildCardNotPermittedInSrcIP here instead of
// the connection table's InvalidLayer2Address.
const char* firewallErrorName(int code) {
    const ErrorEntry* e = findFirewallError(code);
    return e ? e->name : "";
}

const char* firewallErrorReason(int code) {
    const ErrorEntry* e = findFirewallError(code);
    return e ? e->reason : "";
}

// Builds the full message first, so text() and message() never disagree.
String UPnPFailure::text() const {
    return message().english();
}

// Chooses one sentence template per kind and fills in its arguments. For a fault with standard
// codes and no sentCode, code 718 gives "718 ConflictInMappingEntry: the external port is already
// mapped to another computer"; code 799 with the description "Busy" gives "799 Busy"; code 799
// without a description gives just "799".
Message UPnPFailure::message() const {
    constexpr const char* context = "UPnPFailure";
    switch (kind) {
    // No failure is recorded: control falls through to the empty Message at the end.
    case none:
        break;
    case fault: {
        // Cleaned once, then used by both the no-code sentences and the fallback to the gateway's
        // description below.
        String desc = printable(description);
        // Code 0 is taken as a fault without a UPnP error code and gets the plain SOAP fault
        // sentence, with the gateway's text when it has any.
        if (code == 0)
            return desc.isEmpty() ? Message(context, said.soapFault)
                                  : Message(context, said.soapFaultSaying).arg(desc);
        // codes selects which table names the code, since the same 7xx number means different
        // things to the firewall service and to the connection services.
        const bool firewall = codes == Codes::firewall;
        const char* name = firewall ? firewallErrorName(code) : upnpErrorName(code);
        const char* reason = firewall ? firewallErrorReason(code) : upnpErrorReason(code);
        // The conflict sentence needs both a known name and a reason; with an unknown code the
        // message falls to the shorter sentences below, even when sentCode is set.
        if (sentCode != 0 && *name && *reason)
            return Message(context, said.conflictSent)
                .arg(code)
                .arg(String(name))
                .argSentence(reason)
                .arg(sentCode)
                .arg(printable(heldBy));
        if (*name && *reason)
            return Message(context, said.codeNameReason).arg(code).arg(String(name)).argSentence(reason);
        // The standard name is used in preference to the gateway's description when both exist.
        if (*name || !desc.isEmpty())
            return Message(context, said.codeName).arg(code).arg(*name ? String(name) : desc);
        return Message(context, said.code).arg(code);
    }
    case refused:
        return {context, said.refused};
    case timedOut:
        // A limit of 0 or less means none was recorded, so no number is shown.
        return seconds > 0 ? Message(context, said.timedOutAfter).arg(seconds)
                           : Message(context, said.timedOut);
    case notUPnP:
        // Status 0 means no status was seen and 200 adds nothing, so only another status is shown,
        // for example "(HTTP 500)".
        return httpStatus != 0 && httpStatus != 200 ? Message(context, said.notUPnPStatus).arg(httpStatus)
                                                    : Message(context, said.notUPnP);
    case unreachable:
        // For example ENETUNREACH gives "the gateway cannot be reached (network unreachable)"; a
        // code without wording, or 0, gives the plain sentence.
        if (const char* why = socketErrorText(systemError))
            return Message(context, said.unreachableWhy).argSentence(why);
        return {context, said.unreachable};
    case noService:
        // One kind covers two cases, and the noLocalAddress flag tells them apart.
        return {context, noLocalAddress ? said.noLocalAddress : said.noService};
    case stillListed:
        return {context, said.stillListed};
    }
    return {};
}

// Keeps the more telling of two failures: a fault from the gateway outranks a later failure of
// another kind, and otherwise the later one wins unless its kind is none. Fault then timedOut
// keeps the fault; timedOut then refused gives refused; refused then none keeps refused; fault
// then fault gives the later fault.
const UPnPFailure& UPnPFailure::preferred(const UPnPFailure& earlier, const UPnPFailure& later) {
    if (earlier.kind == fault && later.kind != fault)
        return earlier;
    return later.kind != none ? later : earlier;
}

// Must be called inside a catch handler unless the client recorded a fault: the bare throw below
// rethrows the exception being handled, and with none active std::terminate is called. A received
// fault takes precedence, and the exception is then not inspected.
UPnPFailure currentFailure(const SoapClient& client) {
    UPnPFailure f;
    // Copied for every kind, though message() shows it only for notUPnP.
    f.httpStatus = client.lastHttpStatus;
    if (client.lastFaultReceived) {
        f.kind = UPnPFailure::fault;
        f.code = client.lastFaultCode;
        f.description = client.lastFaultDescription;
        return f;
    }
    // Catch clauses match in order, so the specific socket exceptions stay above SocketException
    // and the catch-all, which only take what those clauses leave.
    try {
        throw;
    } catch (TimeoutException& e) {
        f.kind = UPnPFailure::timedOut;
        f.systemError = e.code();
    } catch (ConnectException& e) {
        // ECONNREFUSED means the host answered and turned the port away, which is told apart from
        // a path that failed.
        f.kind = e.code() == ECONNREFUSED ? UPnPFailure::refused : UPnPFailure::unreachable;
        f.systemError = e.code();
    } catch (NoRouteToHostException& e) {
        // A connect that the system itself gave up on is no route either, but reads as a timeout.
        f.kind = e.code() == ETIMEDOUT ? UPnPFailure::timedOut : UPnPFailure::unreachable;
        f.systemError = e.code();
    } catch (UnknownHostException& e) {
        // A name that does not resolve is treated like an unreachable gateway.
        f.kind = UPnPFailure::unreachable;
        f.systemError = e.code();
    } catch (NoConnectionException&) {
        // The gateway closed the connection instead of answering.
        f.kind = UPnPFailure::notUPnP;
    } catch (SocketException& e) {
        f.kind = UPnPFailure::unreachable;
        f.systemError = e.code();
    } catch (...) {
        // Parsing failures, HTTP errors without a fault, replies cut off, unreadable or too large.
        f.kind = UPnPFailure::notUPnP;
    }
    // The client's limit is copied only for a timeout; for every other kind seconds keeps the
    // value it was constructed with.
    if (f.kind == UPnPFailure::timedOut)
        f.seconds = client.lastTimeLimit;
    return f;
}

} // namespace vel
