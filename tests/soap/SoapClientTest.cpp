// SPDX-License-Identifier: MIT
#include "soap/SoapClient.h"
#include "http/HttpClient.h"
#include "soap/XmlNode.h"
#include "support/ScriptedServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vel;
using vel::test::Script;
using vel::test::ScriptedServer;

namespace {

// Used both as the envelope's m: namespace and as the start of the SOAPAction value.
const char* const ipType = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Content-Length comes from the body's size; "Connection: close" ends the reply at the close as
// well.
std::string httpReply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Callers supply the Body element; this adds the XML declaration and the s:Envelope with its
// namespace around it.
std::string envelopeAround(const std::string& body) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
           body + "</s:Envelope>";
}

// Flattens the direct children only, for example "NewA=1;NewB=;" for a value and an empty element.
std::string childrenOf(const XmlNode& node) {
    std::string text;
    for (int i = 0; i < node.childCount(); ++i)
        text += std::string(node.child(i).name.c_str()) + "=" + node.child(i).value.c_str() + ";";
    return text;
}

} // namespace

// The envelope carries no XML declaration and no whitespace between tags, and an action without
// arguments still gets an open and a close tag.
TEST(SoapClientEnvelope, IsOneLineWithEscapedArgumentsInOrder) {
    SoapClient client;
    client.ns = ipType;
    XmlNode none;
    EXPECT_STREQ(client.buildEnvelope("GetExternalIPAddress", none).c_str(),
                 "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                 "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                 "<m:GetExternalIPAddress xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                 "</m:GetExternalIPAddress></s:Body></s:Envelope>");

    // Arguments appear in the order they were added (NewB before NewA, not sorted), an empty one
    // as an open and close pair, and &, < and " escaped.
    XmlNode args;
    args.get("NewB").value = "a<b&\"c";
    args.get("NewEmpty");
    args.get("NewA").value = "80";
    EXPECT_STREQ(client.buildEnvelope("Act", args).c_str(),
                 "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                 "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                 "<m:Act xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                 "<NewB>a&lt;b&amp;&quot;c</NewB><NewEmpty></NewEmpty><NewA>80</NewA>"
                 "</m:Act></s:Body></s:Envelope>");
}

struct ResponseCase {
    const char* label;
    std::string text;
    bool ok;
    const char* responseName;
    // An empty result means readResponse must leave the pre-filled result as it was.
    const char* result; // "name=value;" or empty
    const char* out;    // children of out as "name=value;..."
};

class SoapReadResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(SoapReadResponse, SplitsBody) {
    const ResponseCase& c = GetParam();
    XmlNode root;
    root.parse(c.text.c_str());
    String responseName;
    // Pre-filled on purpose: result must stay "stale=x" when no result child exists, and out keeps
    // "Stale=1" with the new children appended after it.
    XmlNode result("stale", "x"), out;
    out.addChild("Stale", "1");
    // The action name "GetX" is not matched against the response element: any first child of Body
    // is taken, and only its prefix is dropped from the name.
    bool ok = SoapClient::readResponse("GetX", root, responseName, result, out);
    ASSERT_EQ(ok, c.ok);
    if (!ok)
        return;
    EXPECT_STREQ(responseName.c_str(), c.responseName);
    std::string resultText =
        result.name.isEmpty() ? "" : std::string(result.name.c_str()) + "=" + result.value.c_str() + ";";
    EXPECT_EQ(resultText, std::string(*c.result ? c.result : "stale=x;"));
    EXPECT_EQ(childrenOf(out), std::string("Stale=1;") + c.out);
}

// Body is found by its local name with any prefix or none but is case-sensitive; argument prefixes
// are kept, a Fault reads as the response, and "GetXResult" goes to result rather than out.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoapReadResponse,
    testing::Values(
        ResponseCase{
            "prefixed",
            envelopeAround(
                "<s:Body><u:GetXResponse xmlns:u=\"urn:x\"><NewA>1</NewA></u:GetXResponse></s:Body>"),
            true, "GetXResponse", "", "NewA=1;"},
        ResponseCase{"otherPrefix",
                     envelopeAround(
                         "<SOAP-ENV:Body><u:R xmlns:u=\"urn:x\"><NewA>1</NewA><NewB/></u:R></SOAP-ENV:Body>"),
                     true, "R", "", "NewA=1;NewB=;"},
        ResponseCase{"noPrefix", envelopeAround("<Body><R><NewA>1</NewA></R></Body>"), true, "R", "",
                     "NewA=1;"},
        ResponseCase{"lowerCaseBody", envelopeAround("<s:body><R><NewA>1</NewA></R></s:body>"), false, "", "",
                     ""},
        ResponseCase{"noBody", envelopeAround("<s:Header><R/></s:Header>"), false, "", "", ""},
        ResponseCase{"emptyBody", envelopeAround("<s:Body></s:Body>"), false, "", "", ""},
        ResponseCase{"resultChild",
                     envelopeAround("<s:Body><u:R><NewA>1</NewA><GetXResult>42</GetXResult></u:R></s:Body>"),
                     true, "R", "GetXResult=42;", "NewA=1;"},
        ResponseCase{"prefixedOutArgument", envelopeAround("<s:Body><u:R><u:NewA>1</u:NewA></u:R></s:Body>"),
                     true, "R", "", "u:NewA=1;"},
        ResponseCase{"faultAsResponse",
                     envelopeAround("<s:Body><s:Fault><faultcode>s:Client</faultcode></s:Fault></s:Body>"),
                     true, "Fault", "", "faultcode=s:Client;"},
        ResponseCase{"garbage", "not xml at all", false, "", "", ""}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return info.param.label; });

TEST(SoapClientInvoke, PostsEnvelopeWithBothFieldsAndReadsOutArguments) {
    std::string response = envelopeAround("<s:Body><u:GetExternalIPAddressResponse xmlns:u=\"urn:x\">"
                                          "<NewExternalIPAddress>11.22.33.44</NewExternalIPAddress>"
                                          "</u:GetExternalIPAddressResponse></s:Body>");
    // The script waits for the end of the envelope, so it answers only after the whole request
    // body has arrived.
    ScriptedServer server({Script().expect("</s:Envelope>").send(httpReply("200 OK", response)).close()});
    SoapClient client;
    client.url = ("http://127.0.0.1:" + std::to_string(server.port()) + "/ctl/IPConn").c_str();
    client.soapAction = String(ipType) + "#GetExternalIPAddress";
    client.ns = ipType;
    XmlNode args, result("old", "x"), out;
    out.addChild("Old", "1");

    // Unlike readResponse, invoke resets result and out first: "Old" is gone afterwards and result
    // has no name.
    XmlNode& returned = client.invoke(result, "GetExternalIPAddress", args, out);

    EXPECT_EQ(&returned, &result);
    EXPECT_TRUE(result.name.isEmpty());
    EXPECT_EQ(childrenOf(out), "NewExternalIPAddress=11.22.33.44;");
    ASSERT_TRUE(server.waitFinished(5000));
    std::string request = server.received(0);
    std::string envelope = client.buildEnvelope("GetExternalIPAddress", args).c_str();
    // The request uses HTTP/1.0 and the path from the URL; the body must be exactly
    // buildEnvelope's output, with a matching Content-Length.
    EXPECT_EQ(request.rfind("POST /ctl/IPConn HTTP/1.0\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos)
        << request;
    EXPECT_NE(
        request.find(
            "\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"\r\n"),
        std::string::npos)
        << request;
    EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n"),
              std::string::npos);
    ASSERT_GE(request.size(), envelope.size());
    EXPECT_EQ(request.substr(request.size() - envelope.size()), envelope);
}

TEST(SoapClientInvoke, FaultStatusAndUnreadableBodiesRaiseDistinctly) {
    // Each script serves one connection in turn: a 500 with a fault body, then a 200 with an empty
    // body, then a 200 with HTML.
    ScriptedServer server({
        Script()
            .expect("</s:Envelope>")
            .send(httpReply(
                "500 Internal Server Error",
                envelopeAround("<s:Body><s:Fault><faultcode>s:Client</faultcode></s:Fault></s:Body>")))
            .close(),
        Script().expect("</s:Envelope>").send(httpReply("200 OK", "")).close(),
        Script().expect("</s:Envelope>").send(httpReply("200 OK", "<html><body>hello</body></html>")).close(),
    });
    SoapClient client;
    client.url = ("http://127.0.0.1:" + std::to_string(server.port()) + "/ctl").c_str();
    client.soapAction = "urn:x#A";
    client.ns = "urn:x";
    XmlNode args, result, out;
    // A non-200 status raises the HTTP error even when its body is a readable fault; bodies that
    // are not a SOAP response raise ParsingException.
    EXPECT_THROW(client.invoke(result, "A", args, out), HttpClient::BadResponseException);
    EXPECT_THROW(client.invoke(result, "A", args, out), SoapClient::ParsingException);
    EXPECT_THROW(client.invoke(result, "A", args, out), SoapClient::ParsingException);
}

TEST(SoapClientInvoke, KeepsTheFaultOfTheLastReplyWithoutChangingWhatItRaises) {
    const std::string upnpError =
        "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode> 718 </errorCode>"
        "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault></s:Body>";
    const std::string prefixedError =
        "<s:Body><s:Fault><detail><u:UPnPError xmlns:u=\"urn:schemas-upnp-org:control-1-0\">"
        "<u:errorCode>606</u:errorCode><u:errorDescription>Action not authorized</u:errorDescription>"
        "</u:UPnPError></detail></s:Fault></s:Body>";
    const std::string response =
        "<s:Body><u:AResponse xmlns:u=\"urn:x\"><NewA>1</NewA></u:AResponse></s:Body>";
    ScriptedServer server({
        Script()
            .expect("</s:Envelope>")
            .send(httpReply("500 Internal Server Error", envelopeAround(upnpError))),
        Script()
            .expect("</s:Envelope>")
            .send(httpReply("500 Internal Server Error", envelopeAround(prefixedError))),
        Script().expect("</s:Envelope>").send(httpReply("404 Not Found", "<html>nothing here</html>")),
        // A fault with status 200 is still read as the response, as before; only its reason is kept.
        Script().expect("</s:Envelope>").send(httpReply("200 OK", envelopeAround(upnpError))),
        Script().expect("</s:Envelope>").send(httpReply("200 OK", envelopeAround(response))),
    });
    SoapClient client;
    client.url = ("http://127.0.0.1:" + std::to_string(server.port()) + "/ctl").c_str();
    client.soapAction = "urn:x#A";
    client.ns = "urn:x";
    XmlNode args, result, out;
    struct Expected {
        bool raises;
        int status;
        bool fault;
        int code;
        const char* description;
    };
    // The fault fields are reset for each reply: the 404 page gives code 0 and an empty
    // description, and the prefixed u:errorCode is read as well.
    const Expected expected[] = {{true, 500, true, 718, "ConflictInMappingEntry"},
                                 {true, 500, true, 606, "Action not authorized"},
                                 {true, 404, false, 0, ""},
                                 {false, 200, true, 718, "ConflictInMappingEntry"},
                                 {false, 200, false, 0, ""}};
    for (const Expected& e : expected) {
        // Labels each step with its status, so a failure names the reply it came from.
        SCOPED_TRACE(e.status);
        if (e.raises)
            EXPECT_THROW(client.invoke(result, "A", args, out), HttpClient::BadResponseException);
        else
            EXPECT_NO_THROW(client.invoke(result, "A", args, out));
        EXPECT_EQ(client.lastHttpStatus, e.status);
        EXPECT_EQ(client.lastFaultReceived, e.fault);
        EXPECT_EQ(client.lastFaultCode, e.code);
        EXPECT_STREQ(client.lastFaultDescription.c_str(), e.description);
        // Stays 60 on every call because the test never sets a time limit.
        EXPECT_EQ(client.lastTimeLimit, 60);
    }
    // Only the last, successful reply's out arguments remain in out.
    EXPECT_EQ(childrenOf(out), "NewA=1;");
}
