// SPDX-License-Identifier: MIT
#pragma once

#include "soap/SoapClient.h"
#include "upnp/UPnPFailure.h"

namespace vel {

// Collects how one action ended over all connection services: a success of any service wins,
// otherwise the most telling failure; no service at all is a failure of its own.
class ActionOutcome {
public:
    void succeeded() { anySuccess_ = true; }
    // Only inside the catch block of the call made through `client`.
    void failed(const SoapClient& client) {
        UPnPFailure now = currentFailure(client);
        failure_ = UPnPFailure::preferred(failure_, now);
    }
    UPnPFailure result() const {
        if (anySuccess_)
            return UPnPFailure();
        if (!failure_) {
            UPnPFailure none;
            none.kind = UPnPFailure::noService;
            return none;
        }
        return failure_;
    }

private:
    bool anySuccess_ = false;
    UPnPFailure failure_;
};

} // namespace vel
