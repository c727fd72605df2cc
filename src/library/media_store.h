// One media item's detail, its descriptive fields, play statistics, resume
// position, and the record of the file behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/db.h"
#include "library/media_item.h"
#include "platform/result.h"

namespace mavlet::library {

// The item with Language, Rights and Publisher, trashed ones included;
// nullopt when there is no such row.
Result<std::optional<MediaItem>> GetItem(db::Database& database, int64_t id);

// What a player needs to open an item.
struct PlayTarget {
    std::string StoredPath;
    std::string MediaType;
};
Result<std::optional<PlayTarget>> GetPlayTarget(db::Database& database, int64_t id);

// One more play: the count and last play time of the item, then a history row.
Status CountPlay(db::Database& database, int64_t id);
Status RecordPlayHistory(db::Database& database, int64_t id);

// The descriptive fields an edit may set; absent ones stay as they are.
struct DescriptiveFields {
    std::optional<std::string> Notes, Language, Rights, Publisher;
};
// False, writing nothing, when there is no such item.
Result<bool> UpdateDescriptiveFields(db::Connection& conn, int64_t id, const DescriptiveFields& fields);

// Stores the position in the item's latest history row, or in a new one.
// False when there is no such item.
Result<bool> SaveResumePosition(db::Connection& conn, int64_t id, double position);
// The latest positive resume position, or 0.
Result<double> GetResumePosition(db::Database& database, int64_t id);

// The item's file as a conversion reads it.
struct StoredFile {
    std::optional<std::string> Path;  // as stored, relative to a media root or absolute
    std::string CodecVideo, CodecAudio;
    double DurationSeconds = 0;
};
// Nullopt when there is no such row.
Result<std::optional<StoredFile>> GetStoredFile(db::Database& database, int64_t id);

// The item's recorded file hash (its fixity baseline), when it has one.
std::optional<std::string> RecordedFileHash(db::Database& database, int64_t id);

// A new file in place of the item's, after a conversion or a restore. Empty
// codecs and container keep the stored ones.
struct ReplacedFile {
    std::string StoredPath;
    std::string CodecVideo, CodecAudio, Container;
    int64_t Size = 0;
    std::optional<std::string> Hash;
};
Status RecordReplacedFile(db::Connection& conn, int64_t id, const ReplacedFile& file);

}  // namespace mavlet::library
