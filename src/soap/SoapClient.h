#pragma once

#include "base/Exceptions.h"
#include "base/String.h"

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

    // Posts `action` with the children of `args` as in-arguments. `result` receives the
    // <action>Result element (or an empty node), `out` the other out-arguments as children.
    // Raises ParsingException and the HTTP client's exceptions. Returns `result`.
    XmlNode& invoke(XmlNode& result, const char* action, const XmlNode& args, XmlNode& out);

    // The request envelope: one line, no declaration, argument values escaped.
    String buildEnvelope(const char* action, const XmlNode& args) const;

    // Splits a parsed response envelope; false when it has no Body element or the Body is empty.
    static bool readResponse(const char* action, const XmlNode& root, String& responseName, XmlNode& result,
                             XmlNode& out);
};

} // namespace vel
