#include "upnp/UPnPFailure.h"

#include "base/Exceptions.h"
#include "http/HttpClient.h"
#include "soap/SoapClient.h"

#include <cerrno>
#include <exception>

namespace vel {

namespace {

struct ErrorEntry {
    int code;
    const char* name;
    const char* reason;
};

// The UPnP device architecture's control errors and those of WANIPConnection and
// WANPPPConnection, versions 1 and 2.
constexpr ErrorEntry errorTable[] = {
    {401, "InvalidAction", "the gateway does not know this action"},
    {402, "InvalidArgs",
     "the gateway rejected an argument (for example a host name where an address is needed)"},
    {403, "OutOfSync", "the gateway's state changed during the action"},
    {501, "ActionFailed", "the gateway could not carry out the action"},
    {600, "ArgumentValueInvalid", "an argument value is not valid"},
    {601, "ArgumentValueOutOfRange", "an argument value is out of range"},
    {602, "OptionalActionNotImplemented", "the gateway does not offer this action"},
    {603, "OutOfMemory", "the gateway is out of memory"},
    {604, "HumanInterventionRequired", "the gateway needs attention by a person"},
    {605, "StringArgumentTooLong", "a text argument is too long"},
    {606, "ActionNotAuthorized",
     "the gateway does not allow this action (for example an internal host outside the range it serves)"},
    {607, "SignatureFailure", "the gateway did not accept the signature"},
    {608, "SignatureMissing", "the gateway needs a signed request"},
    {609, "NotEncrypted", "the gateway needs an encrypted request"},
    {610, "InvalidSequence", "the request is out of sequence"},
    {611, "InvalidControlURL", "the control address is not valid"},
    {612, "NoSuchSession", "the gateway knows no such session"},
    {703, "InactiveConnectionStateRequired", "the connection must be inactive for this"},
    {704, "ConnectionSetupFailed", "the gateway could not set up the connection"},
    {705, "ConnectionSetupInProgress", "the gateway is setting up the connection"},
    {706, "ConnectionNotConfigured", "the connection is not configured"},
    {707, "DisconnectInProgress", "the gateway is disconnecting"},
    {708, "InvalidLayer2Address", "the layer 2 address is not valid"},
    {709, "InternetAccessDisabled", "Internet access is disabled on the gateway"},
    {710, "InvalidConnectionType", "the connection type is not valid for this"},
    {711, "ConnectionAlreadyTerminated", "the connection is already ended"},
    {713, "SpecifiedArrayIndexInvalid", "there is no mapping at that index"},
    {714, "NoSuchEntryInArray", "the gateway holds no such mapping"},
    {715, "WildCardNotPermittedInSrcIP", "the gateway needs a specific remote host"},
    {716, "WildCardNotPermittedInExtPort", "the gateway needs a specific external port"},
    {718, "ConflictInMappingEntry", "the external port is already mapped to another computer"},
    {724, "SamePortValuesRequired", "the gateway needs equal internal and external ports"},
    {725, "OnlyPermanentLeasesSupported", "the gateway accepts only permanent mappings (lease duration 0)"},
    {726, "RemoteHostOnlySupportsWildcard", "the gateway accepts only an empty remote host (any)"},
    {727, "ExternalPortOnlySupportsWildcard", "the gateway accepts only an empty external port (any)"},
    {728, "NoPortMapsAvailable", "the gateway has no room for another mapping"},
    {729, "ConflictWithOtherMechanisms", "the mapping conflicts with another mechanism of the gateway"},
    {730, "PortMappingNotFound", "the gateway holds no such mapping"},
    {731, "ReadOnly", "the value cannot be changed"},
    {732, "WildCardNotPermittedInIntPort", "the gateway needs a specific internal port"},
    {733, "InconsistentParameters", "the arguments contradict each other"},
};

const ErrorEntry* findError(int code) {
    for (const ErrorEntry& e : errorTable)
        if (e.code == code)
            return &e;
    return nullptr;
}

// The gateway's own text is shown in one line of printable bytes.
String printable(const String& text) {
    String out(text);
    for (int i = 0; i < out.length(); ++i)
        if (static_cast<unsigned char>(out[i]) < 32 || out[i] == 127)
            out[i] = ' ';
    return out.trim();
}

const char* socketErrorText(int err) {
    switch (err) {
    case EHOSTUNREACH:
        return "no route to host";
    case ENETUNREACH:
        return "network unreachable";
    case ENETDOWN:
        return "network down";
    case EADDRNOTAVAIL:
        return "address not available";
    case ECONNRESET:
        return "connection reset";
    default:
        return nullptr;
    }
}

} // namespace

const char* upnpErrorName(int code) {
    const ErrorEntry* e = findError(code);
    return e ? e->name : "";
}

const char* upnpErrorReason(int code) {
    const ErrorEntry* e = findError(code);
    return e ? e->reason : "";
}

String UPnPFailure::text() const {
    String out;
    switch (kind) {
    case none:
        break;
    case fault: {
        String desc = printable(description);
        if (code == 0) {
            out = "the gateway answered with a SOAP fault";
            if (!desc.isEmpty())
                out.append(": ").append(desc);
            break;
        }
        out = fromInt(code);
        const char* name = upnpErrorName(code);
        out.append(' ').append(*name ? name : desc.c_str());
        if (*upnpErrorReason(code))
            out.append(": ").append(upnpErrorReason(code));
        out.trim();
        break;
    }
    case refused:
        out = "connection refused";
        break;
    case timedOut:
        if (seconds > 0)
            format(out, "no answer within %d s", seconds);
        else
            out = "no answer in time";
        break;
    case notUPnP:
        out = "the reply is not a UPnP answer";
        if (httpStatus != 0 && httpStatus != 200)
            out.append(" (HTTP ").append(fromInt(httpStatus)).append(')');
        break;
    case unreachable:
        out = "the gateway cannot be reached";
        if (const char* why = socketErrorText(systemError))
            out.append(" (").append(why).append(')');
        break;
    case noService:
        out = noLocalAddress ? "no local address towards the router is known"
                             : "the router has no connection service to send it to";
        break;
    }
    return out;
}

const UPnPFailure& UPnPFailure::preferred(const UPnPFailure& earlier, const UPnPFailure& later) {
    if (earlier.kind == fault && later.kind != fault)
        return earlier;
    return later.kind != none ? later : earlier;
}

UPnPFailure currentFailure(const SoapClient& client) {
    UPnPFailure f;
    f.httpStatus = client.lastHttpStatus;
    if (client.lastFaultReceived) {
        f.kind = UPnPFailure::fault;
        f.code = client.lastFaultCode;
        f.description = client.lastFaultDescription;
        return f;
    }
    try {
        throw;
    } catch (TimeoutException& e) {
        f.kind = UPnPFailure::timedOut;
        f.systemError = e.code();
    } catch (ConnectException& e) {
        f.kind = e.code() == ECONNREFUSED ? UPnPFailure::refused : UPnPFailure::unreachable;
        f.systemError = e.code();
    } catch (NoRouteToHostException& e) {
        // A connect that the system itself gave up on is no route either, but reads as a timeout.
        f.kind = e.code() == ETIMEDOUT ? UPnPFailure::timedOut : UPnPFailure::unreachable;
        f.systemError = e.code();
    } catch (UnknownHostException& e) {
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
    if (f.kind == UPnPFailure::timedOut)
        f.seconds = client.lastTimeLimit;
    return f;
}

} // namespace vel
