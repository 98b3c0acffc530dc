// SPDX-License-Identifier: MIT
#pragma once

// The NOTIFY reader and listener live with the search, which hears them too.
#include "upnp/SsdpNotify.h"
