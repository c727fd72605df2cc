// The facts of an item's row that the routes serving or reworking its files
// read: its stored path, what a stream, a cover frame or the subtitles need,
// the cover's record, and a sample of items for a hash check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
#include "platform/result.h"

namespace mavlet::library {

// The item's stored path (trashed items included); nullopt when there is no
// row or its path is NULL.
Result<std::optional<std::string>> GetStoredPath(db::Database& database, int64_t id);
// Whether the row exists, trashed or not.
Result<bool> ItemExists(db::Database& database, int64_t id);

// What a stream or a clip reads: nullopt when there is no row or its path is NULL.
struct StreamSource {
    std::string StoredPath;
    std::optional<double> Duration;
};
Result<std::optional<StreamSource>> GetStreamSource(db::Database& database, int64_t id);

// What a cover frame is taken from; every field is nullopt when there is no row.
struct FrameSource {
    std::optional<std::string> StoredPath, MediaType;
    std::optional<double> Duration;
};
Result<FrameSource> GetFrameSource(db::Database& database, int64_t id);

// Records `name` as the item's cover in the caller's transaction; false,
// writing nothing, when there is no such item.
Result<bool> SetCoverName(db::Connection& conn, int64_t id, const std::string& name);

// The stored trickplay name; nullopt when there is no row or it is NULL.
Result<std::optional<std::string>> GetTrickplayName(db::Database& database, int64_t id);

// One cue of the item's transcripts.
struct TranscriptCue {
    double Start = 0, End = 0;
    std::string Text;
};
// Every cue of the item's transcripts by start time.
Result<std::vector<TranscriptCue>> GetTranscriptCues(db::Database& database, int64_t id);
// Removes the item's transcripts with their cues, in one transaction.
Status DeleteTranscripts(db::DBWriter& writer, int64_t id);

// A live item with its recorded file hash.
struct HashedFile {
    int64_t ID = 0;
    std::string StoredPath, Hash;
};
// Up to `count` live items that have a recorded hash, picked at random.
Result<std::vector<HashedFile>> SampleHashedFiles(db::Database& database, int count);

}  // namespace mavlet::library
