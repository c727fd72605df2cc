// An optional value as a reply field: the value, or JSON null when there is none.
#pragma once

#include "platform/json_text.h"

namespace mavlet::api {

using platform::orNull;

}  // namespace mavlet::api
