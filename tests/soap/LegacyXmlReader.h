// SPDX-License-Identifier: MIT
#pragma once

// The XML reader as it was before it was rewritten to read in one pass: kept in the
// test tree only, as the reference the current reader must agree with on every input.

#include "soap/XmlNode.h"

namespace vel::legacy {

// XmlNode::parse of the reference: same result, same tree.
bool parse(XmlNode& root, const char* text);

} // namespace vel::legacy
