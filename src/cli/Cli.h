#pragma once

#include "cli/Json.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vel {
class UPnPRouter;
struct UPnPFailure;
} // namespace vel

namespace vel::cli {

// Exit codes of velmora-cli; the manual page and --help list the same table.
enum ExitCode : int {
    exitSuccess = 0,
    exitRefused = 1,  // the gateway answered with a UPnP error
    exitUsage = 2,    // bad command line
    exitNoRouter = 3, // no gateway found, none matches --router, or it has no connection service
    exitNetwork = 4,  // the gateway could not be reached or gave no usable answer
    exitFindings = 5, // check: the checks found something to tell (see the output)
};

// One second more than the time a device may wait before it answers (MX 1): enough for
// a gateway that answers late, and no slower than the reference client.
constexpr int defaultSearchSeconds = 2;
constexpr int maxSearchSeconds = 60;

// Where the program writes; errIsTerminal turns the progress line on.
struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool errIsTerminal = false;
};

// The command-line client: parses the arguments, runs one command, returns its exit code.
class Cli {
public:
    explicit Cli(const Streams& io);
    ~Cli();
    Cli(const Cli&) = delete;
    Cli& operator=(const Cli&) = delete;

    int run(int argc, const char* const argv[]);

    static const char* usage();

private:
    struct Options;

    int parse(int argc, const char* const argv[]);
    int execute();
    int search();
    int list();
    int add();
    int remove();
    int externalAddress();
    // Check.cpp; `args` empty or PROTOCOL PORT.
    int check(const std::vector<std::string>& args, const std::string& remoteHost, bool json);

    // Fills routers_ from --url or from a search; returns an exit code.
    int findRouters();
    // Picks the router named by --router (or the first); returns an exit code.
    int chooseRouter();
    // chooseRouter, and the router must offer a connection service.
    int chooseUsableRouter();

    int usageError(const std::string& message);
    int fail(int code, const std::string& message, Json detail = Json::object());
    int failAction(const std::string& what, const UPnPFailure& failure);
    int finish(const Json& document, const std::string& text);

    Json routerJson(int index, UPnPRouter& router, bool withDetails);
    std::string routerLabel(UPnPRouter& router) const;
    // Why the router has no connection service, or that its description is damaged; "" when
    // there is nothing to say.
    static std::string noteLine(UPnPRouter& router);

    Streams io_;
    std::unique_ptr<Options> options_;
    std::vector<std::unique_ptr<UPnPRouter>> routers_;
    UPnPRouter* router_ = nullptr; // the chosen one, owned by routers_
    int routerIndex_ = 0;          // 1-based position in the search; 0 with --url
};

} // namespace vel::cli
