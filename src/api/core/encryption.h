// The encryption password change: the stored embeddings are sealed again
// under a key derived from the new password.
#pragma once

#include <memory>

#include "api/core/handler.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "http/handler.h"

namespace mavlet::api {

// POST /api/encryption/change-password {"new_password": ...}, over the
// handler's key manager.
void ChangeEncryptionPassword(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
