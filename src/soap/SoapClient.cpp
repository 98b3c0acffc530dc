#include "soap/SoapClient.h"

#include "http/HttpClient.h"
#include "soap/XmlNode.h"

namespace vel {

namespace {

String localName(const String& name) {
    int colon = name.indexOf(':');
    return colon < 0 ? name : name.substring(colon + 1);
}

String prefix(const String& name) {
    int colon = name.indexOf(':');
    return colon < 0 ? name : name.substring(0, colon);
}

} // namespace

String SoapClient::buildEnvelope(const char* action, const XmlNode& args) const {
    String envelope("<s:Envelope"
                    " xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
                    " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
                    "><s:Body><m:");
    envelope.append(action).append(" xmlns:m=\"").append(ns).append("\">");
    for (int i = 0; i < args.childCount(); ++i)
        envelope.append(args.child(i).toString());
    envelope.append("</m:").append(action).append("></s:Body></s:Envelope>");
    return envelope;
}

XmlNode& SoapClient::invoke(XmlNode& result, const char* action, const XmlNode& args, XmlNode& out) {
    result = XmlNode();
    out.clear();

    String envelope = buildEnvelope(action, args);
    Array<char> body;
    body.appendBytes(envelope.data(), envelope.length());
    Array<char> reply;
    {
        HttpClient http;
        http.setHeader("Content-Type", "text/xml; charset=\"utf-8\"");
        String quoted = '"' + soapAction + '"';
        http.setHeader("SOAPAction", quoted.c_str());
        http.post(url.c_str(), body, &reply);
    }

    String text(reply.data(), reply.count());
    XmlNode root;
    root.parse(text.c_str());
    String responseName;
    if (!readResponse(action, root, responseName, result, out))
        throw ParsingException();
    return result;
}

bool SoapClient::readResponse(const char* action, const XmlNode& root, String& responseName, XmlNode& result,
                              XmlNode& out) {
    const XmlNode* body = nullptr;
    for (int i = 0; i < root.childCount() && !body; ++i) {
        if (localName(root.child(i).name) == "Body")
            body = &root.child(i);
    }
    if (!body || !body->hasChildren())
        return false;

    const XmlNode& response = body->child(0);
    responseName = localName(response.name);
    String resultName = String(action) + "Result";
    for (int i = 0; i < response.childCount(); ++i) {
        const XmlNode& c = response.child(i);
        String p = prefix(c.name);
        if (p == "xmlns")
            continue;
        if (p == resultName)
            result = c;
        else
            out.addChild(nullptr, nullptr) = c;
    }
    return true;
}

} // namespace vel
