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

const XmlNode* findBody(const XmlNode& root) {
    for (int i = 0; i < root.childCount(); ++i) {
        if (localName(root.child(i).name) == "Body")
            return &root.child(i);
    }
    return nullptr;
}

// First element below `node` (depth first, `node` excluded) with the local name `name`.
const XmlNode* findLocal(const XmlNode& node, const char* name, int depth = 0) {
    if (depth > 8)
        return nullptr;
    for (int i = 0; i < node.childCount(); ++i) {
        const XmlNode& c = node.child(i);
        if (localName(c.name) == name)
            return &c;
        if (const XmlNode* found = findLocal(c, name, depth + 1))
            return found;
    }
    return nullptr;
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

    lastHttpStatus = 0;
    lastFaultReceived = false;
    lastFaultCode = 0;
    lastFaultDescription.clear();

    String envelope = buildEnvelope(action, args);
    Array<char> reply;
    {
        HttpClient http;
        lastTimeLimit = http.timeoutSeconds;
        http.setHeader("Content-Type", "text/xml; charset=\"utf-8\"");
        String quoted = '"' + soapAction + '"';
        http.setHeader("SOAPAction", quoted.c_str());
        try {
            http.post(url.c_str(), envelope.data(), envelope.length(), &reply);
        } catch (HttpClient::BadResponseException&) {
            // A fault comes with an error status; its reason is in the body already read.
            lastHttpStatus = http.response().status();
            String text(reply.data(), reply.count());
            XmlNode root;
            root.parse(text.c_str());
            keepFault(root);
            throw;
        }
        lastHttpStatus = http.response().status();
    }

    XmlNode root;
    if (readCData) {
        String text(reply.data(), reply.count());
        root.parse(expandCData(text.c_str()).c_str());
    } else {
        // Read where it was received, ended as a String of it would be.
        reply.appendBytes("", 1);
        root.parse(reply.data());
    }
    keepFault(root);
    String responseName;
    if (!readResponse(action, root, responseName, result, out))
        throw ParsingException();
    return result;
}

void SoapClient::keepFault(const XmlNode& root) {
    lastFaultReceived = readFault(root, lastFaultCode, lastFaultDescription);
    if (lastFaultDescription.length() > maxFaultText)
        lastFaultDescription.setLength(maxFaultText);
}

bool SoapClient::readFault(const XmlNode& root, int& code, String& description) {
    code = 0;
    description.clear();
    const XmlNode* body = findBody(root);
    if (!body || !body->hasChildren() || localName(body->child(0).name) != "Fault")
        return false;
    const XmlNode& fault = body->child(0);
    if (const XmlNode* c = findLocal(fault, "errorCode"))
        code = toInt(c->value);
    if (const XmlNode* d = findLocal(fault, "errorDescription"))
        description = d->value;
    else if (const XmlNode* s = findLocal(fault, "faultstring"))
        description = s->value;
    description.trim();
    return true;
}

bool SoapClient::readResponse(const char* action, const XmlNode& root, String& responseName, XmlNode& result,
                              XmlNode& out) {
    const XmlNode* body = findBody(root);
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
