// MediaItem, the form of a media row that every media list answers with, its
// extras (tags, pennants, persons) and its JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

struct MediaTag {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> Color;
    bool Solid = false;
    std::optional<std::string> TextColor;
};

struct MediaPennant {
    int64_t ID = 0;
    std::string Name;
    std::string ShortLabel;
    std::string Color;
    std::string TextColor;
};

struct MediaPerson {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> ProfileImagePath;
};

// One media row. The listing fills ThumbsUp to TrickplayPath and the three
// lists; the detail fills Language, Rights and Publisher instead.
struct MediaItem {
    int64_t ID = 0;
    std::string Chiffre;
    std::string OriginalName;
    std::string DisplayTitle;
    std::string MediaType;
    std::string Path;
    int64_t FileSize = 0;
    std::optional<std::string> DateCreated;
    std::optional<double> DurationSeconds;
    std::optional<int64_t> Rating;
    bool Favorite = false;
    bool Organized = false;
    std::optional<std::string> ColorLabel;
    std::optional<std::string> ThumbPath;
    int64_t PlayCount = 0;
    std::optional<std::string> CodecVideo;
    std::optional<std::string> Resolution;
    std::optional<std::string> Container;
    std::string CreatedAt;
    int64_t ThumbsUp = 0;
    std::optional<double> Latitude;
    std::optional<double> Longitude;
    std::optional<std::string> OverlayLayout;
    std::optional<std::string> TrickplayPath;
    std::optional<std::string> Language;    // left out when absent
    std::optional<std::string> Rights;      // left out when absent
    std::optional<std::string> Publisher;   // left out when absent
    std::optional<std::string> CodecAudio;  // the detail only; left out when absent
    std::vector<MediaTag> Tags;             // left out when empty
    std::vector<MediaPennant> Pennants;     // left out when empty
    std::vector<MediaPerson> Persons;       // left out when empty
};

nlohmann::ordered_json toJSON(const MediaTag& tag);
nlohmann::ordered_json toJSON(const MediaPennant& pennant);
nlohmann::ordered_json toJSON(const MediaPerson& person);
nlohmann::ordered_json toJSON(const MediaItem& item);

// Appends the item's JSON text to `out`: byte for byte what the reply writer
// makes of toJSON(item), without building the JSON value (large pages are
// written piece by piece).
void AppendMediaItemJSON(std::string& out, const MediaItem& item);

// Attaches the tags, pennants and persons of `items` with three queries for
// the whole list, never one per item.
Status AttachExtras(db::Connection& conn, std::vector<MediaItem>& items);

// The 24 columns of a listed media row, in the order ReadMediaListRow reads
// them, for other queries that answer media lists:
//   "SELECT " + std::string(MediaListColumns()) + " FROM media WHERE ..."
std::string_view MediaListColumns();
// One row selected with MediaListColumns(); the lists stay empty.
MediaItem ReadMediaListRow(const db::Row& r);
// Only the first 19 of those columns (id ... created_at), for answers that
// carry fewer fields.
void ReadMediaCoreColumns(const db::Row& r, MediaItem& m);
// The 19 columns ReadMediaCoreColumns reads.
std::string_view MediaCoreColumns();

}  // namespace mavlet::library
