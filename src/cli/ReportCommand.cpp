// SPDX-License-Identifier: MIT
#include "cli/Cli.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "keep/GatewayReport.h"
#include "upnp/UPnPRouter.h"

namespace vel::cli {

int Cli::report() {
    // Set before choosing, so chooseRouter skips the saved known router and always searches, as
    // 'search' does.
    searchOnly_ = true;
    int code = options_->router ? chooseRouter() : findRouters();
    if (code != exitSuccess)
        return code;
    GatewayReport report(options_->full);
    {
        // The scope ends before report.json and finish run, so the progress line is erased before
        // any report text reaches the terminal.
        Progress progress(io_.err, io_.errIsTerminal, "Asking the gateways");
        for (const auto& r : routers_) {
            // Only the chosen UPnP gateway is asked when --router picked one, and none at all when
            // the PCP or NAT-PMP gateway was chosen.
            if ((router_ && router_ != r.get()) || usePortControl_)
                continue;
            report.addRouter(*r);
        }
        if (portControl_ && (!router_ || usePortControl_))
            report.addPortControl(*portControl_);
        else if (!portControl_ && portControlFailure_)
            report.setPortControlFailure(portControlFailure_.text());
    }
    Json doc = report.json();
    return finish(doc, report.text());
}

} // namespace vel::cli
