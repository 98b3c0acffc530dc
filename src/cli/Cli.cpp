// SPDX-License-Identifier: MIT
#include "cli/Cli.h"

#include "base/Exceptions.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "upnp/UPnPRouter.h"

#include <cstring>

#ifndef VELMORA_VERSION
// A build that does not define VELMORA_VERSION prints "unknown" for --version.
#define VELMORA_VERSION "unknown"
#endif

namespace vel::cli {

namespace {

// The help text printed by --help and returned by usage(). Its exit-status table must match the
// ExitCode values in Cli.h, which the manual page also lists.
const char* const usageText =
    R"(Usage: velmora-cli [OPTIONS] COMMAND [ARGUMENTS]

Manages the port mappings of UPnP Internet gateway devices (home routers), of PCP
and NAT-PMP gateways, and IPv6 pinholes.

Commands:
  search                     list every gateway that answers: number, friendly name,
                             external address, this computer's address towards it,
                             description location and connection services, or why
                             it has none; then the PCP or NAT-PMP server at the
                             default gateway, numbered after them
  list                       list the port mappings of one gateway
  add PROTOCOL PORT [INTERNAL-PORT]
                             map external PORT (PROTOCOL tcp or udp) to INTERNAL-PORT
                             (default: PORT) of this computer, or of --host
  delete PROTOCOL PORT       delete the mapping of external PORT
  external-ip                print the external address of one gateway; one that
                             reports none is a failure (exit status 4), with the
                             reason 'check' gives
  check [PROTOCOL PORT]      check why the internet may not reach the gateway's mappings
                             (all of them, or the one of external PORT): the gateway's
                             external address and connection status, and for each
                             mapping its state and lease, whether something on this
                             computer listens on the internal port, whether another
                             internal host answered on the local network lately
  saved                      list the saved mappings, each with its state on its
                             gateway: present, missing, held by another host,
                             differs, gateway not found, or unknown; exits with 3 or 4
                             (1 for a refusal) when a state could not be learnt; then
                             the kept PCP and NAT-PMP mappings and IPv6 pinholes
  forget PROTOCOL PORT       delete a saved mapping from its gateway and from the
                             saved set, or else a kept PCP or NAT-PMP mapping
  keep                       keep the saved mappings on their routers: re-add what is
                             missing, renew leases; and renew the kept PCP and NAT-PMP
                             mappings and pinholes; runs until SIGTERM (see below)
  pinhole add PROTOCOL PORT  open an IPv6 pinhole to PORT of this computer (see below)
  pinhole delete PROTOCOL PORT | pinhole delete ID
                             close a pinhole this computer opened (or one by the
                             gateway's ID)
  pinhole list               the pinholes this computer opened (gateways cannot list
                             them)
  pinhole check PROTOCOL PORT
                             whether the gateway still holds it and packets pass
  probe PROTOCOL PORT [INTERNAL-PORT] --from URL
                             have a probe server test external PORT from outside:
                             reachable, forwarded but nothing listening, or filtered
  probe-server               serve such tests for others (see below); runs until SIGTERM
  report                     what to paste into a bug report when a gateway misbehaves:
                             for each gateway how it answered the search, its devices
                             and services, each connection's status and external
                             address, the listing method that worked, and every
                             departure from the standard met and worked around; this
                             computer's addresses, serial numbers and MAC addresses
                             are replaced by placeholders unless --full is given

Choosing the gateway:
  -r, --router WHICH         its number as search lists it, its friendly name, its UDN,
                             or an address (the host of its description or its external
                             address); default: the first that answers
  -u, --url URL              use the device description at URL and do not search
  -g, --gateway ADDRESS      use the PCP or NAT-PMP server at ADDRESS and do not search
  -t, --search-time SECONDS  how long to search, 1 to 60 (default 2)
      --igd2                 also find version 2 gateways (InternetGatewayDevice:2)
                             and use their WANIPConnection:2 services
  A gateway of the saved set is asked at its last description location first, and
  searched for only when it is not found there: the one --router names, or, without
  --router, the only gateway the saved set holds.
  The PCP or NAT-PMP server at the default gateway is probed beside the search; it is
  used when --router names it (its number, "PCP", "NAT-PMP" or its address), or when
  no UPnP gateway answers. These protocols keep no listing: list shows what this
  computer made there, with the lease left.

Mapping options:
      --host ADDRESS         internal host of add (default: this computer's address
                             towards the gateway)
  -d, --description TEXT     description of the mapping (add; default "velmora-cli")
  -l, --lease TIME           lease in seconds, or a number with s, m, h or d
                             (add; default 0, unlimited)
      --remote-host ADDRESS  only traffic from this host (add, delete, check, forget;
                             default any)
      --disabled             add the mapping disabled
      --prefer-failure       PCP: ask for exactly PORT (some gateways still offer another)
      --any-port             PCP, NAT-PMP: take another external port when the gateway
                             offers one; without it such an offer is withdrawn and the
                             add fails (exit status 1)
  PCP and NAT-PMP mappings always end: their lease defaults to 2 h; --keep has the
  keeper renew them.

IPv6 pinholes (pinhole add):
  -l, --lease TIME           1 s to 1 d (default 2 h)
      --remote-host ADDRESS  only traffic from this IPv6 address (UPnP only)
      --address ADDRESS      the internal address (default: this computer's stable
                             global IPv6 address, never a temporary one)
      --keep                 the keeper renews it and opens it again when the gateway
                             restarts
  A pinhole goes through the gateway's UPnP IPv6 firewall service
  (WANIPv6FirewallControl) when a UPnP gateway offers one, else through PCP at the IPv6
  default gateway (or --gateway). What was opened is recorded beside the saved set
  (FILE.held) with the gateway's ID or PCP nonce, which deleting and renewing need.

Saved mappings:
      --keep                 add: also save the mapping, so that 'velmora-cli keep'
                             holds it in place (without --host: for this computer,
                             whatever its address)
      --keep-on-router       forget: leave the mapping on the gateway
      --saved-set FILE       the saved set to use (default
                             $XDG_CONFIG_HOME/velmora/mappings.json, that is
                             ~/.config/velmora/mappings.json)

The keeper (keep):
      --once                 apply the saved set once and exit; the exit status says
                             how it went (1 refused or held by another host, 3 router
                             not found, 4 not reachable, 6 saved set unreadable)
      --check-interval SECONDS
                             time between two checks of every mapping, 1 to 86400
                             (default 300)
      --remove-on-exit       delete the mappings the keeper added, and the kept PCP
                             and NAT-PMP mappings and pinholes, when it stops
  A router that is not at its saved location is searched for by its UDN (for the time
  of -t, at most once a minute) and its new location saved. A second keeper of the
  same saved set exits with status 6; --once runs beside a keeper. The kept PCP and
  NAT-PMP mappings and pinholes (the record FILE.held beside the saved set) are renewed
  at half their lifetime with the same nonce or UniqueID, and made again at once when
  their gateway restarts (epoch, PCP ANNOUNCE, SSDP NOTIFY).

Seen from outside (check, probe, probe-server):
      --from URL             check: also have the probe server at URL (http://HOST:PORT)
                             test every mapping of this computer from outside; exits 5
                             when one is not reachable. Where nothing listens on the
                             internal port, velmora-cli listens there for the test
      --stun HOST[:PORT]     check: ask this STUN server (port 3478 by default) for the
                             address and port the internet sees; repeat it for a second
                             server to learn whether the NAT keeps one external port
                             whatever the destination
      --secret-file FILE     the probe server's shared secret (first line); else the
                             environment's VELMORA_PROBE_SECRET
      --listen ADDRESS:PORT  probe-server: where to listen, repeatable (default [::]:8080,
                             IPv4 too)
      --trusted-proxy ADDRESS
                             probe-server: a reverse proxy whose X-Forwarded-For names the
                             client; repeatable. From anyone else the header is ignored
  Without --from and --stun, check and probe take the probe server and STUN servers of
  $XDG_CONFIG_HOME/velmora/outside.json, when set (the window's options write it). The
  probe server tests only the address a request came from; it answers with that address.
Report (report):
      --full                 show this computer's addresses, the gateways' serial
                             numbers and MAC addresses as they are

Output:
  -j, --json                 write one JSON document to standard output, errors included
  -h, --help                 show this help and exit
  -V, --version              show the version and exit

Exit status:
  0  success
  1  the gateway refused the action (UPnP error code or PCP/NAT-PMP result code, name
     and reason on standard error), or offered another port than the one asked for
  2  bad usage
  3  no gateway found, none matches --router, or it offers no WAN connection service
  4  network failure: the gateway could not be reached or gave no usable answer
  5  check found something to tell (the findings are on standard output); check
     --from or probe: a mapping is not reachable from outside
  6  the saved mappings could not be read or written (file, line and column on
     standard error)
  7  keep: the keeper's event loop failed and it stopped (the reason is logged)

See velmora-cli(1) for more.
)";

} // namespace

// options_ is allocated before parse, which fills it; io_ is a copy, so the streams given must
// outlive this object.
Cli::Cli(const Streams& io) : io_(io), options_(std::make_unique<Options>()) {}

// Defaulted here rather than in the header because Options is only forward-declared there, and
// unique_ptr<Options> needs the complete type where it is destroyed.
Cli::~Cli() = default;

// Static, so usage text can be printed without a Cli object.
const char* Cli::usage() {
    return usageText;
}

// Returns parse's exit code unchanged when the command line is bad. --help is handled before
// --version, so with both only the help is printed, and neither runs a command.
int Cli::run(int argc, const char* const argv[]) {
    int code = parse(argc, argv);
    if (code != exitSuccess)
        return code;
    if (options_->help) {
        std::fputs(usageText, io_.out);
        return exitSuccess;
    }
    if (options_->version) {
        std::fprintf(io_.out, "%s %s\n", program, VELMORA_VERSION);
        return exitSuccess;
    }
    // Exceptions that leave a command become exit status 4 (exitNetwork) with a message on the
    // error stream, instead of ending the process.
    try {
        return execute();
    } catch (SocketException& e) {
        return fail(exitNetwork, std::string("network failure: ") + std::strerror(e.code()));
    } catch (Exception&) {
        return fail(exitNetwork, "the gateway could not be reached or gave no usable answer");
    }
}

// Finds the command's handler by its exact name and runs it, returning its exit code.
int Cli::execute() {
    // Pairs each command name with the member function that runs it; the table is static, built
    // once and shared by every call.
    static const struct {
        const char* name;
        int (Cli::*run)();
    } handlers[] = {
        {"search", &Cli::search},
        {"list", &Cli::list},
        {"add", &Cli::add},
        {"delete", &Cli::remove},
        {"external-ip", &Cli::externalAddress},
        {"saved", &Cli::saved},
        {"forget", &Cli::forget},
        {"keep", &Cli::keep},
        {"pinhole", &Cli::pinhole},
        {"probe", &Cli::probe},
        {"probe-server", &Cli::probeServer},
        {"report", &Cli::report},
    };
    // check is dispatched on its own because it takes its arguments, remote host and JSON flag as
    // parameters, which the table's parameterless handlers do not. Without --remote-host it gets
    // an empty string.
    if (options_->command == "check")
        return check(options_->args, options_->remoteHost.value_or(""), options_->json);
    // Names are compared in table order and the first match runs; each name in the table is
    // distinct, so at most one can match.
    for (const auto& h : handlers)
        if (options_->command == h.name)
            return (this->*h.run)();
    // A command no handler matches, including an empty one, is reported as a usage error.
    return usageError("unknown command '" + options_->command + "'");
}

} // namespace vel::cli
