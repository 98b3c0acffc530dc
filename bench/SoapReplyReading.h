// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace vel::bench {

// One reading of a GetGenericPortMappingEntry reply body, on each side; both return the
// external port, so that the work cannot be optimised away.

// As SoapClient::invoke reads it: the body as a String, the XML tree, the out-arguments, the
// record.
int readSoapReplyOurs(const std::string& body);
// The reference's own reading: into the caller's fixed buffers, the port converted as a
// caller would.
int readSoapReplyTheirs(const std::string& body);

} // namespace vel::bench
