// The encryption password change: the stored embeddings are sealed again
// under a key derived from the new password.
#pragma once

#include <memory>

#include "crypto/crypto.h"
#include "db/db.h"
#include "http/handler.h"

namespace mavlet::api {

// POST /api/encryption/change-password {"new_password": ...}.
http::Handler changeEncryptionPasswordRoute(std::shared_ptr<crypto::KeyManager> keys, db::DB database);

}  // namespace mavlet::api
