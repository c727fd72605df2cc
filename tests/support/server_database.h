// The database of a server under test, opened beside the running server for
// checks and set-ups; for suites that link the db component.
#pragma once

#include <gtest/gtest.h>

#include "db/db.h"
#include "support/server_process.h"

namespace mavlet::test {

// Opens the server's database with a generous busy timeout, since the server
// writes to it at the same time; null (and a failed expectation) when it
// cannot be opened.
inline db::DB openServerDatabase(const ServerProcess& server) {
    auto opened =
        db::Database::Open(server.dataDir() + "/mavlet.db", {.connectionPragmas = {"PRAGMA busy_timeout=10000"}});
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    return opened.ok() ? *opened : nullptr;
}

}  // namespace mavlet::test
