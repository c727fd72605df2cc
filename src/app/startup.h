// Start-up steps around the database bootstrap: repair of moved media roots,
// adoption of the program folder as the media root, and the start-up tasks.
#pragma once

#include <stop_token>

#include "config/config.h"
#include "db/db.h"

namespace mavlet::app {

// Replaces media roots that no longer exist by a folder of the same name
// nearby that holds at least one of the library's stored files; true when a
// root was replaced (the caller saves the configuration).
bool autoDetectMediaPaths(config::Config& cfg, db::Database& database);

// With no media root configured, adopts the program folder when media files
// lie in it (up to three levels down, the data directory excluded).
void autoDetectPortableMedia(config::Config& cfg, db::Database& database);

// Clears the thumbnail reference of up to 1000 live media whose files are gone
// (not those of a root that is offline).
void detectOrphans(db::Database& database, const config::Config& cfg);

// What must hold before the first request: expired consents revoked, the
// default tags seeded and audit rows without hash chained. Cheap at any
// library size.
void runStartupTasksBeforeServing(db::Database& database, const config::Config& cfg);

// The tasks whose cost grows with the library (trash purge, orphan check,
// path conversion), run once the server
// answers, before the background library pipeline; each task's failure stays
// confined to itself. A stop ends them between steps (the purge between its
// batches), so a shutdown never waits for a long purge.
void runDeferredStartupTasks(db::Database& database, const config::Config& cfg, std::stop_token stop = {});

// Both of the above in order.
void runStartupTasks(db::Database& database, const config::Config& cfg);

}  // namespace mavlet::app
