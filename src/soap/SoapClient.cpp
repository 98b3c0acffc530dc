// SPDX-License-Identifier: MIT
#include "soap/SoapClient.h"

#include "http/HttpClient.h"
#include "soap/XmlNode.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vel {

namespace {

// The part after the first colon is `local` (compared as C strings, without a copy).
bool localNameIs(const String& name, const char* local) {
    int colon = name.indexOf(':');
    return std::strcmp(name.c_str() + (colon < 0 ? 0 : colon + 1), local) == 0;
}

// Length of the part before the first colon (the whole name without one).
std::size_t prefixLength(const String& name) {
    int colon = name.indexOf(':');
    return colon < 0 ? std::strlen(name.c_str()) : static_cast<std::size_t>(colon);
}

// The prefix of `length` bytes (prefixLength) is `head` (headLength bytes) followed by
// `tail` (tailLength bytes).
bool prefixIs(const String& name, std::size_t length, const char* head, std::size_t headLength,
              const char* tail = "", std::size_t tailLength = 0) {
    return length == headLength + tailLength && std::memcmp(name.c_str(), head, headLength) == 0 &&
           std::memcmp(name.c_str() + headLength, tail, tailLength) == 0;
}

const XmlNode* findBody(const XmlNode& root) {
    for (int i = 0; i < root.childCount(); ++i) {
        if (localNameIs(root.child(i).name, "Body"))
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
        if (localNameIs(c.name, name))
            return &c;
        if (const XmlNode* found = findLocal(c, name, depth + 1))
            return found;
    }
    return nullptr;
}

// The response's children into `result` and `out`. With Take, `root` is a tree about to be
// dropped: leaves hand over their name and value instead of copies of them.
template <bool Take>
bool splitResponse(const char* action, const XmlNode& root, String& responseName, XmlNode& result,
                   XmlNode& out) {
    const XmlNode* body = findBody(root);
    if (!body || !body->hasChildren())
        return false;

    const XmlNode& response = body->child(0);
    int colon = response.name.indexOf(':');
    responseName.assign(response.name.c_str() + colon + 1, response.name.length() - colon - 1);
    const std::size_t actionLength = action ? std::strlen(action) : 0;
    static constexpr char xmlns[] = "xmlns";
    static constexpr char resultTail[] = "Result";
    for (int i = 0; i < response.childCount(); ++i) {
        const XmlNode& c = response.child(i);
        const std::size_t length = prefixLength(c.name);
        if (prefixIs(c.name, length, xmlns, sizeof xmlns - 1))
            continue;
        XmlNode& to =
            prefixIs(c.name, length, action ? action : "", actionLength, resultTail, sizeof resultTail - 1)
                ? result
                : out.addChild(nullptr, nullptr);
        if (Take && !c.hasChildren()) {
            XmlNode& from = const_cast<XmlNode&>(c); // NOLINT(cppcoreguidelines-pro-type-const-cast)
            to.clearChildren();
            to.name = std::move(from.name);
            to.value = std::move(from.value);
        } else {
            to = c;
        }
    }
    return true;
}

} // namespace

String SoapClient::buildEnvelope(const char* action, const XmlNode& args) const {
    static constexpr char head[] = "<s:Envelope"
                                   " xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
                                   " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
                                   "><s:Body><m:";
    // Room for the fixed text and typical arguments up front, so that it rarely grows.
    String envelope;
    int actionLength = action ? static_cast<int>(std::strlen(action)) : 0;
    long long room = static_cast<long long>(sizeof head) + 64 + 2LL * actionLength + ns.length() +
                     64LL * args.childCount();
    envelope.reserve(static_cast<int>(std::min(room, 1LL << 16)));
    envelope.append(head);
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
        http.timeoutSeconds = timeLimitSeconds;
        http.setLocalAddress(localAddress);
        lastTimeLimit = http.timeoutSeconds;
        http.setHeader("Content-Type", "text/xml; charset=\"utf-8\"");
        String quoted;
        quoted.reserve(soapAction.length() + 2);
        quoted.append('"').append(soapAction).append('"');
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
    // The tree goes after this: its leaves are taken rather than copied.
    if (!takeResponse(action, root, responseName, result, out))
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
    if (!body || !body->hasChildren() || !localNameIs(body->child(0).name, "Fault"))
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
    return splitResponse<false>(action, root, responseName, result, out);
}

bool SoapClient::takeResponse(const char* action, XmlNode& root, String& responseName, XmlNode& result,
                              XmlNode& out) {
    return splitResponse<true>(action, root, responseName, result, out);
}

} // namespace vel
