// Telling a statement that the database refused for one row from a failure
// that must stop the whole request (see db::IsRowRefusal).
#pragma once

#include "db/row_refusal.h"

namespace mavlet::api {

inline bool isRowRefusal(const Error& err) { return db::IsRowRefusal(err); }

}  // namespace mavlet::api
