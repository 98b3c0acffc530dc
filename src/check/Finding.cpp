// SPDX-License-Identifier: MIT
#include "check/Finding.h"

#include "base/Translate.h"

#include <iterator>

namespace vel {

namespace {

// One table row: the kind that entry() matches on, the stable name for machine-readable output,
// and the English sentence with its numbered placeholders.
struct KindText {
    Finding::Kind kind;
    const char* name;
    const char* sentence;
};

// Every sentence the checks show, in one place.
const KindText texts[] = {
    {Finding::noExternalAddress, "noExternalAddress",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "The router reports no external address: it is not connected to the internet, or its own "
         "address on the provider's side is private or shared (some routers hide such an address). "
         "Mappings on it cannot be reached from the internet now. Check the router's internet "
         "connection; if it is connected, ask the provider for a public address.")},
    {Finding::notConnected, "notConnected",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "The router says its internet connection is \"{1}\", not Connected: mappings on it cannot be "
         "reached from the internet now. Check the router's internet connection.")},
    {Finding::privateAddress, "doubleNat",
     VELMORA_TRANSLATE_NOOP(
         "Finding", "The router's external address {1} is a private address: it sits behind another router "
                    "(double NAT), and mappings on it alone do not reach the internet. Map the port on the "
                    "outer router too, or put that router in bridge mode.")},
    {Finding::sharedAddress, "carrierGradeNat",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "The router's external address {1} is shared by the provider among many customers "
         "(carrier-grade NAT): mappings on this router cannot be reached from the internet. Ask the "
         "provider for a public address, or use IPv6 or a relay service.")},
    {Finding::linkLocalAddress, "linkLocal",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "The router's external address {1} is a link-local address, taken when no address was "
         "assigned: it has no working internet connection. Check the router's internet connection.")},
    {Finding::loopbackAddress, "loopback",
     VELMORA_TRANSLATE_NOOP(
         "Finding", "The router reports the loopback address {1} as its external address: it has no usable "
                    "internet connection. Check the router's internet connection.")},
    {Finding::reservedAddress, "reservedAddress",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "The router's external address {1} is in a reserved range that the internet does not route: "
         "mappings on it cannot be reached from the internet. Check the router's internet connection "
         "and ask the provider which address it should have.")},
    {Finding::unreadableAddress, "unreadableAddress",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "The router reports \"{1}\" as its external address, which is not an IPv4 address: whether "
         "mappings on it reach the internet cannot be told.")},
    {Finding::nothingListening, "nothingListening",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "Nothing on this computer listens on {1} port {2} (checked in the system's socket table): "
         "start the program that should receive this traffic.")},
    {Finding::otherAddressOnly, "otherAddressOnly",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "On this computer {1} port {2} is open only on {3}, not on {4}, the address the mapping leads "
         "to (checked in the system's socket table): let the program listen on all addresses or on {4}.")},
    {Finding::hostNotSeen, "hostNotSeen",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "This computer has no record of {1} answering on the local network lately (checked in the "
         "system's neighbour table): check that the device is on and still has this address.")},
    {Finding::hostNotAnswering, "hostNotAnswering",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "{1} did not answer when this computer last tried to reach it on the local network (checked "
         "in the system's neighbour table): check that the device is on and still has this address.")},
    {Finding::outsideSubnet, "outsideSubnet",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "{1} is outside the local network {2} that this computer shares with the router: the router "
         "may not reach it. Check the internal host's address.")},
    {Finding::disabled, "disabled",
     VELMORA_TRANSLATE_NOOP(
         "Finding", "The mapping is disabled: the router does not forward this port until it is enabled.")},
    {Finding::leaseEnding, "leaseEnding",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "The lease ends in {1} seconds: the router then removes the mapping unless it is added again.")},
    {Finding::oneRemoteHost, "oneRemoteHost",
     VELMORA_TRANSLATE_NOOP("Finding",
                            "Only traffic from {1} is forwarded: every other sender is turned away.")},
    {Finding::notKept, "notKept",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "The router accepted the port map but does not keep it: it may allow changes only from its "
         "own settings page.")},
    {Finding::hostRewritten, "hostRewritten",
     VELMORA_TRANSLATE_NOOP("Finding",
                            "The router accepted the port map but keeps it for {2} instead of {1}.")},
    {Finding::portRewritten, "portRewritten",
     VELMORA_TRANSLATE_NOOP(
         "Finding", "The router accepted the port map but keeps it for internal port {2} instead of {1}.")},
    {Finding::keptDisabled, "keptDisabled",
     VELMORA_TRANSLATE_NOOP(
         "Finding",
         "The router accepted the port map but keeps it disabled: it does not forward this port.")},
    {Finding::anotherNat, "anotherNat",
     VELMORA_TRANSLATE_NOOP("Finding",
                            "The gateway sees this computer at another address: another NAT sits between them, so "
                            "what the gateway maps does not reach this computer.")},
};

// Searches the table from the top for the row of `kind`. A kind with no row falls back to the
// first row, noExternalAddress, so name() and sentence() always get a pointer into the table.
const KindText& entry(Finding::Kind kind) {
    for (const KindText& t : texts) {
        if (t.kind == kind)
            return t;
    }
    return texts[0];
}

} // namespace

// Returns the table's own pointer: the marked English text with its {1}, {2}, ... still in place.
// A translation lookup in context "Finding" can therefore key on exactly this text before fill()
// is applied.
const char* Finding::sentence(Kind kind) {
    return entry(kind).sentence;
}

// Returns the table name, which need not be the enumerator's spelling: sharedAddress gives
// "carrierGradeNat". It depends on the kind alone, never on args.
const char* Finding::name() const {
    return entry(kind).name;
}

// Always English, with no lookup. The table sentence goes through fill() with this finding's args.
// Example: notConnected with args {"Disconnected"} reads "The router says its internet connection
// is "Disconnected", not Connected: ...".
std::string Finding::text() const {
    return fill(sentence(kind), args);
}

// Copies the pattern character by character and replaces each {N}, N from 1 to 9, with args[N-1].
// Example: "{1} port {2}" with {"TCP", "8080"} gives "TCP port 8080". Only one digit counts, so
// "{0}" and "{10}" stay as written. A placeholder with no argument, such as {3} given two args,
// disappears from the output.
std::string Finding::fill(const char* pattern, const std::vector<std::string>& args) {
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        // The tests stop at the first mismatch. p[1] is read only after p[0] proved to be a brace,
        // and p[2] only after p[1] proved to be a digit. The scan never reads past the terminating
        // null.
        if (p[0] == '{' && p[1] >= '1' && p[1] <= '9' && p[2] == '}') {
            // Zero-based: '1' selects args[0].
            auto index = static_cast<std::size_t>(p[1] - '1');
            if (index < args.size())
                out += args[index];
            // Steps over the digit and the closing brace together with the loop's own ++p.
            p += 2;
            continue;
        }
        out += *p;
    }
    return out;
}

} // namespace vel
