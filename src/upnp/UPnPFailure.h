// SPDX-License-Identifier: MIT
#pragma once

#include "base/Message.h"
#include "base/String.h"

namespace vel {

class SoapClient;

// Why a router action did not succeed. Filled by UPnPRouter; kind == none after a success.
struct UPnPFailure {
    enum Kind {
        none,        // the action succeeded (or nothing ran yet)
        fault,       // the gateway answered with a SOAP fault: see code/description
        refused,     // the connection was refused (closed port)
        timedOut,    // no answer within the exchange limit
        notUPnP,     // an answer came but it is not a usable SOAP reply (garbage, HTTP error without fault)
        unreachable, // no route / network error / name lookup failed
        noService,   // the router has no connection service (or no local address) to send it to
        stillListed, // the gateway answered a delete with success but still lists the mapping
    };
    Kind kind = none;
    int code = 0;                // UPnP errorCode of a SOAP fault (kind == fault)
    String description;          // the gateway's errorDescription as sent (may be empty)
    int httpStatus = 0;          // HTTP status of the reply, when one came
    int seconds = 0;             // the exchange limit that ran out (kind == timedOut), 0 when not known
    int systemError = 0;         // errno of the socket failure (refused, timedOut, unreachable), 0 when none
    bool noLocalAddress = false; // kind == noService because no local address towards the router is known
    // The code the gateway sent when `code` names what it meant instead (a 501 for the 718
    // conflict that its listing shows), else 0; heldBy then names the host that holds the port.
    int sentCode = 0;
    String heldBy;
    // Which service's table names `code`: WANIPv6FirewallControl gives 606 and 701-709 meanings
    // of its own (703 and 704 mean other things for a connection service).
    enum class Codes {
        connection, // WANIPConnection / WANPPPConnection
        firewall,   // WANIPv6FirewallControl
    };
    Codes codes = Codes::connection;

    explicit operator bool() const { return kind != none; }
    // One line for people, English, e.g.
    // "718 ConflictInMappingEntry: the external port is already mapped to another computer"
    // "connection refused", "no answer within 60 s", "the reply is not a UPnP answer (HTTP 404)"
    String text() const;
    // The same line in parts, for a user interface that translates it (context "UPnPFailure").
    Message message() const;

    // Which of two failures of one action says more: a gateway's own answer (a fault) beats a
    // transport failure, otherwise the later one wins.
    static const UPnPFailure& preferred(const UPnPFailure& earlier, const UPnPFailure& later);
};

// The UPnP error codes this program acts on, by their standard names: one constant per code.
namespace upnpError {
constexpr int invalidArgs = 402;
constexpr int actionFailed = 501;
constexpr int securelyAddressed = 606; // WANIPv6FirewallControl: the request must come from the host itself
constexpr int noSuchEntryFirewall = 704; // WANIPv6FirewallControl: no such pinhole
constexpr int pinholeNotWorking = 709;   // WANIPv6FirewallControl: CheckPinholeWorking cannot tell
constexpr int specifiedArrayIndexInvalid = 713;
constexpr int noSuchEntryInArray = 714;
constexpr int conflictInMappingEntry = 718;
constexpr int onlyPermanentLeasesSupported = 725;
constexpr int portMappingNotFound = 730;
} // namespace upnpError

// Whether a GetSpecificPortMappingEntry (or DeletePortMapping) failure is the gateway's answer
// that it holds no such mapping: fault 714 NoSuchEntryInArray, and 713
// SpecifiedArrayIndexInvalid, which some gateways send for it (these actions have no index
// that could be invalid).
inline bool holdsNoSuchEntry(const UPnPFailure& failure) {
    return failure.kind == UPnPFailure::fault &&
           (failure.code == upnpError::noSuchEntryInArray || failure.code == upnpError::specifiedArrayIndexInvalid);
}

// Standard name of a UPnP / WANIPConnection (v1 and v2) error code, "" when unknown.
const char* upnpErrorName(int code);
// Short plain reason for people, English, "" when unknown; marked for translation in the
// context "UPnPFailure".
const char* upnpErrorReason(int code);

// Standard name of a WANIPv6FirewallControl:1 error code (or a common UPnP one), "" when unknown.
const char* firewallErrorName(int code);
// Short plain reason for people, as upnpErrorReason, for that service's codes.
const char* firewallErrorReason(int code);

// Why the call just made through `client` raised. Only valid inside a catch block for that call.
UPnPFailure currentFailure(const SoapClient& client);

} // namespace vel
