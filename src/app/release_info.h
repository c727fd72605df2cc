// Build-time values of the executable, defined by a source generated from the
// CMake cache (MAVLET_RELEASE_PUBKEY, MAVLET_UPDATE_URL) and linked into the
// executable only.
#pragma once

#include "app/app.h"

namespace mavlet::app {

BuildInfo releaseInfo();

}  // namespace mavlet::app
