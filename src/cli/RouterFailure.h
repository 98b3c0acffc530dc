#pragma once

// Until the library reports how a router action ended, every failure reads as "none" and the
// commands fall back to their generic messages.
#if __has_include("upnp/UPnPFailure.h")
#include "upnp/UPnPFailure.h"
#include "upnp/UPnPRouter.h"

namespace vel::cli {
inline const UPnPFailure& lastFailureOf(const UPnPRouter& router) {
    return router.lastFailure();
}
} // namespace vel::cli
#else
#include "base/String.h"
#include "upnp/UPnPRouter.h"

namespace vel {
struct UPnPFailure {
    enum Kind { none, fault, refused, timedOut, notUPnP, unreachable, noService };
    Kind kind = none;
    int code = 0;
    String description;
    int httpStatus = 0;
    explicit operator bool() const { return kind != none; }
    String text() const { return String(); }
};
inline const char* upnpErrorName(int) {
    return "";
}
inline const char* upnpErrorReason(int) {
    return "";
}
} // namespace vel

namespace vel::cli {
inline const UPnPFailure& lastFailureOf(const UPnPRouter&) {
    static const UPnPFailure none;
    return none;
}
} // namespace vel::cli
#endif
