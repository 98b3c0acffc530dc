// SPDX-License-Identifier: MIT
#include "http/ProxyAuthenticate.h"

#include "http/Base64.h"
#include "http/HttpResponse.h"

namespace vel {

namespace {

// The header name searched for; passing it to indexOf again from i + 1 visits every
// Proxy-Authenticate field in turn.
constexpr const char* field = "Proxy-Authenticate";

// A lower-cased copy of the field's value, so the prefix tests below match "NTLM", "Basic" or
// "Digest" written in any case.
String lowerValue(const NameValuePair& pair) {
    String v(pair.value);
    v.toLowerCase();
    return v;
}

} // namespace

// Returns on the first Proxy-Authenticate field whose value starts with a known scheme. Later
// fields are never looked at, so fields "Negotiate ..." then "Basic realm=x" give Basic. Within
// one field the tests run ntlm, then basic, then digest.
ProxyAuthScheme chooseProxyAuthScheme(const HttpResponse& response) {
    const NameValueList& fields = response.headers();
    for (int i = fields.indexOf(field); i >= 0; i = fields.indexOf(field, i + 1)) {
        String value = lowerValue(fields[i]);
        if (value.startsWith("ntlm"))
            return ProxyAuthScheme::Ntlm;
        if (value.startsWith("basic"))
            return ProxyAuthScheme::Basic;
        if (value.startsWith("digest"))
            return ProxyAuthScheme::Digest;
    }
    return ProxyAuthScheme::None;
}

// `scheme` is compared with the lower-cased value, so it matches only when it is itself lower
// case.
String proxyChallenge(const HttpResponse& response, const char* scheme) {
    const NameValueList& fields = response.headers();
    int first = fields.indexOf(field);
    for (int i = first; i >= 0; i = fields.indexOf(field, i + 1))
        if (lowerValue(fields[i]).startsWith(scheme))
            return fields[i].value;
    // No field starts with the scheme: the first field's value is returned, or an empty string
    // when there is no such field.
    return first >= 0 ? fields[first].value : String();
}

// User "ann" with password "pw" encodes "ann:pw". A colon in the user name is passed on as it is.
String basicAnswer(const String& userName, const String& password) {
    String credentials = userName + ":" + password;
    String answer = "Basic " + base64Encode(credentials.data(), credentials.length());
    return answer;
}

} // namespace vel
