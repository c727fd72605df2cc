// The media listing with search, filters and sorting, the detail of one item,
// its descriptive fields and its resume position; and MediaItem, the JSON form
// of a media row that every endpoint answering media lists shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "db/db.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/result.h"

namespace mavlet::api {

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
    std::optional<std::string> Language;   // left out when absent
    std::optional<std::string> Rights;     // left out when absent
    std::optional<std::string> Publisher;  // left out when absent
    std::vector<MediaTag> Tags;            // left out when empty
    std::vector<MediaPennant> Pennants;    // left out when empty
    std::vector<MediaPerson> Persons;      // left out when empty
};

ordered_json toJSON(const MediaTag& tag);
ordered_json toJSON(const MediaPennant& pennant);
ordered_json toJSON(const MediaPerson& person);
ordered_json toJSON(const MediaItem& item);

// Appends the item's JSON text to `out`: byte for byte what writeJSON makes of
// toJSON(item), without building the JSON value (large pages are written
// piece by piece).
void appendMediaItemJSON(std::string& out, const MediaItem& item);

// Attaches the tags, pennants and persons of `items` with three queries for
// the whole list, never one per item.
Status attachMediaExtras(db::Connection& conn, std::vector<MediaItem>& items);

// The 24 columns of a listed media row, in the order ReadMediaListRow reads
// them, for other endpoints that answer media lists:
//   "SELECT " + std::string(MediaListColumns()) + " FROM media WHERE ..."
std::string_view MediaListColumns();
// One row selected with MediaListColumns(); the lists stay empty.
MediaItem ReadMediaListRow(const db::Row& r);
// Only the first 19 of those columns (id ... created_at), for answers that
// carry fewer fields.
void ReadMediaCoreColumns(const db::Row& r, MediaItem& m);

// Full-text expressions for ordinary user text: every whitespace-separated
// word becomes one quoted FTS5 string (inner double quotes doubled), so no
// punctuation or operator word of the text can break the query syntax.
// The words as one phrase whose last word may be a prefix ("a" + "b"*):
std::string ftsPrefixPhrase(std::string_view text);
// The words as separate strings that must all occur ("a" "b"):
std::string ftsAllWords(std::string_view text);

// GET /api/media: one page of the live media with search, filters and sort.
void ListMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/media/{id}: one item, trashed ones included.
void GetMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/play: opens the item in the external player (a photo
// in the image viewer when one is set); play statistics only with consent.
void PlayMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// PUT /api/media/{id} {notes, language, rights, publisher}.
void UpdateMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/resume {position}.
void SaveResumePosition(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/media/{id}/resume: {position}.
void GetResumePosition(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
