// SPDX-License-Identifier: MIT
#pragma once

#include "base/String.h"

namespace vel {

class HttpResponse;

enum class ProxyAuthScheme { None, Ntlm, Basic, Digest };

// The scheme of the first Proxy-Authenticate field of a 407 that names a known
// one (ntlm, basic, digest: prefixes of the value, any case); None without.
ProxyAuthScheme chooseProxyAuthScheme(const HttpResponse& response);

// The first Proxy-Authenticate value starting with `scheme` (lower case), else
// the first Proxy-Authenticate value, else empty.
String proxyChallenge(const HttpResponse& response, const char* scheme);

// "Basic " and the Base64 of user name, ':' and password.
String basicAnswer(const String& userName, const String& password);

} // namespace vel
