// SPDX-License-Identifier: MIT
#pragma once

#include "base/Exceptions.h"
#include "base/String.h"
#include "net/IpAddress.h"

#include <optional>

namespace vel {

class XmlNode;

// One SOAP 1.1 call over HTTP POST: writes the envelope, posts it, reads the out-arguments.
class SoapClient {
public:
    // The response holds no usable SOAP body.
    class ParsingException : public Exception {};

    SoapClient() = default;
    virtual ~SoapClient() = default;

    String url;        // where the request is posted (a control URL)
    String soapAction; // SOAPAction value without its quotes
    String ns;         // namespace URI of the action element
    // Reads CDATA sections of the reply as text (see expandCData) instead of dropping them.
    bool readCData = false;
    // Limit of each exchange in seconds (-1: none).
    int timeLimitSeconds = 60;
    // The address the request leaves from (none: the system's choice).
    std::optional<IpAddress> localAddress;

    // How the last invoke ended, kept for callers that explain a failure; invoke raises as
    // it would without them.
    int lastHttpStatus = 0;         // status of the reply; 0 when none came
    bool lastFaultReceived = false; // the reply's Body held a SOAP Fault (any status)
    int lastFaultCode = 0;          // its UPnP errorCode; 0 when absent or not a number
    String lastFaultDescription;    // its errorDescription (or faultstring), at most maxFaultText bytes
    int lastTimeLimit = 0;          // the exchange limit in seconds that applied to the call

    // Longest fault description kept: the text is the gateway's, shown to people.
    static constexpr int maxFaultText = 200;

    // Posts `action` with the children of `args` as in-arguments. `result` receives the
    // <action>Result element (or an empty node), `out` the other out-arguments as children.
    // Raises ParsingException and the HTTP client's exceptions. Returns `result`.
    XmlNode& invoke(XmlNode& result, const char* action, const XmlNode& args, XmlNode& out);

    // The request envelope: one line, no declaration, argument values escaped.
    String buildEnvelope(const char* action, const XmlNode& args) const;

    // Splits a parsed response envelope; false when it has no Body element or the Body is empty.
    static bool readResponse(const char* action, const XmlNode& root, String& responseName, XmlNode& result,
                             XmlNode& out);

    // As readResponse, for a tree that is dropped afterwards (what invoke does with the
    // reply): leaves hand their names and values over instead of being copied.
    static bool takeResponse(const char* action, XmlNode& root, String& responseName, XmlNode& result,
                             XmlNode& out);

    // Reads the UPnP error of a SOAP Fault in a parsed envelope; false when its Body holds no Fault.
    static bool readFault(const XmlNode& root, int& code, String& description);

private:
    void keepFault(const XmlNode& root);
};

} // namespace vel
