/*
 * Turns media rows into MediaItem values and those into JSON. A caller selects one of the two
 * column lists, reads each row with the matching reader, passes the collected items to
 * AttachExtras for their tags, pennants and persons, and then writes them with toJSON or
 * AppendMediaItemJSON. Columns are read by position, so a column list and its reader must change
 * together. The two JSON writers must likewise agree on keys, their order and when a key is left
 * out, so a new field goes into both.
 */
#include "library/media_item.h"

#include <cmath>
#include <unordered_map>

#include "platform/json_text.h"

namespace mavlet::library {
namespace {

using ordered_json = nlohmann::ordered_json;

// ---- JSON text -------------------------------------------------------------

void appendString(std::string& out, std::string_view s) { platform::AppendJSONString(out, s); }

void appendInt(std::string& out, int64_t v) { platform::AppendJSONInt(out, v); }

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// The key is already in `out` when this runs, so an absent value still has to write something:
// null.
void appendOptString(std::string& out, const std::optional<std::string>& v) {
    if (v)
        appendString(out, *v);
    else
        out += "null";
}

// Expects a finite number, since JSON has no text for an infinity; finiteReal sees to that when
// rows are read.
void appendOptDouble(std::string& out, const std::optional<double>& v) {
    if (v)
        platform::AppendJSONNumber(out, *v);
    else
        out += "null";
}

void appendOptInt(std::string& out, const std::optional<int64_t>& v) {
    if (v)
        appendInt(out, *v);
    else
        out += "null";
}

// `key` is raw text with its comma, quotes and colon, such as ,"tags": and is written only when
// there are elements. An empty list thus leaves neither a key nor a stray comma behind, but the
// list must follow at least one other field of the object.
template <typename T, typename F>
void appendList(std::string& out, const char* key, const std::vector<T>& list, F&& appendOne) {
    if (list.empty()) return;
    out += key;
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        appendOne(list[i]);
    }
    out += ']';
}

// ---- reading rows ------------------------------------------------------------

// A stored REAL that JSON cannot carry (an infinity) reads as absent.
std::optional<double> finiteReal(const db::Row& r, int col) {
    auto v = r.optReal(col);
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Flags are set only by a stored value of exactly 1; NULL reads as unset.
bool flag(const db::Row& r, int col) { return !r.isNull(col) && r.int64(col) == 1; }

// Each name's position is the index that readCommon uses, from id at 0 to created_at at 18, and
// MediaListColumns puts its five further columns at 19 to 23. A name inserted here shifts every
// index after it, in readCommon and in readListRow.
constexpr std::string_view kItemColumns =
    "id, chiffre, original_name, display_title, media_type, path, file_size, date_created, duration_seconds, "
    "rating, favorite, organized, color_label, thumb_path, play_count, codec_video, resolution, container, "
    "created_at";

// Columns 0 to 18 of kItemColumns. A NULL in a plain column (a display
// title, size or count the scanner has not filled) reads as its empty value,
// so such a row still lists and opens.
void readCommon(const db::Row& r, MediaItem& m) {
    m.ID = r.int64(0);
    m.Chiffre = r.text(1);
    m.OriginalName = r.text(2);
    m.DisplayTitle = r.text(3);
    m.MediaType = r.text(4);
    m.Path = r.text(5);
    m.FileSize = r.int64(6);
    // The optional columns keep NULL apart from an empty string or a zero, so that the JSON can
    // answer null for them.
    m.DateCreated = r.optText(7);
    m.DurationSeconds = finiteReal(r, 8);
    m.Rating = r.optInt64(9);
    m.Favorite = flag(r, 10);
    m.Organized = flag(r, 11);
    m.ColorLabel = r.optText(12);
    m.ThumbPath = r.optText(13);
    m.PlayCount = r.int64(14);
    m.CodecVideo = r.optText(15);
    m.Resolution = r.optText(16);
    m.Container = r.optText(17);
    m.CreatedAt = r.text(18);
}

// Reads a row of MediaListColumns. Language, Rights, Publisher and CodecAudio stay unset here, so
// the JSON of a listed item leaves their keys out.
MediaItem readListRow(const db::Row& r) {
    MediaItem m;
    readCommon(r, m);
    m.ThumbsUp = r.int64(19);
    m.Latitude = finiteReal(r, 20);
    m.Longitude = finiteReal(r, 21);
    m.OverlayLayout = r.optText(22);
    m.TrickplayPath = r.optText(23);
    return m;
}

// Gives the inside of an IN list: 3 makes "?,?,?", which is 5 characters and fits the 6 reserved.
// 0 makes an empty string.
std::string placeholders(size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// Runs one enrichment query and hands each row to the item it names.
template <typename F>
Status forEachLinked(db::Connection& conn, std::string_view head, std::string_view tail,
                     const std::vector<MediaItem>& items, F&& onRow) {
    // The statement is `head`, one placeholder per item, then `tail`, so `head` must end inside an
    // open IN parenthesis and `tail` must close it. SQLite limits the bound values of one
    // statement, which limits how many items can be passed at once.
    std::string sql(head);
    sql += placeholders(items.size());
    sql += tail;
    auto st = conn.Prepare(sql);
    if (!st) return st.error();
    std::unordered_map<int64_t, size_t> index;
    index.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // Parameters count from 1 and the vector from 0, so items[0] is bound to the first
        // placeholder.
        st->bind(static_cast<int>(i + 1), items[i].ID);
        // The map holds positions in `items`, which is why `onRow` must not add, remove or reorder
        // items. If an id occurs twice, emplace keeps the first position, and only that copy
        // receives the linked rows.
        index.emplace(items[i].ID, i);
    }
    while (true) {
        auto more = st->step();
        if (!more) return more.error();
        if (!*more) return OkStatus();
        db::Row r = st->row();
        // Column 0 of every query passed in must be the media id. Rows of different items may come
        // interleaved; each item still receives its own in the order of the query, so one ORDER BY
        // sorts all the lists.
        auto it = index.find(r.int64(0));
        if (it != index.end()) onRow(it->second, r);
    }
}

}  // namespace

// ---- MediaItem -------------------------------------------------------------------

ordered_json toJSON(const MediaTag& t) {
    // ordered_json keeps keys in the order they are first assigned, so the order of these lines is
    // the order of the text, which AppendMediaItemJSON has to repeat.
    ordered_json j;
    j["id"] = t.ID;
    j["name"] = t.Name;
    j["color"] = platform::orNull(t.Color);
    j["solid"] = t.Solid;
    j["text_color"] = platform::orNull(t.TextColor);
    return j;
}

// A pennant's colours are plain strings, unlike a tag's, so an empty one is written as "" and not
// as null.
ordered_json toJSON(const MediaPennant& p) {
    ordered_json j;
    j["id"] = p.ID;
    j["name"] = p.Name;
    j["short_label"] = p.ShortLabel;
    j["color"] = p.Color;
    j["text_color"] = p.TextColor;
    return j;
}

ordered_json toJSON(const MediaPerson& p) {
    ordered_json j;
    j["id"] = p.ID;
    j["name"] = p.Name;
    j["profile_image_path"] = platform::orNull(p.ProfileImagePath);
    return j;
}

ordered_json toJSON(const MediaItem& m) {
    ordered_json j;
    j["id"] = m.ID;
    j["chiffre"] = m.Chiffre;
    j["original_name"] = m.OriginalName;
    j["display_title"] = m.DisplayTitle;
    j["media_type"] = m.MediaType;
    j["path"] = m.Path;
    j["file_size"] = m.FileSize;
    j["date_created"] = platform::orNull(m.DateCreated);
    j["duration_seconds"] = platform::orNull(m.DurationSeconds);
    j["rating"] = platform::orNull(m.Rating);
    j["favorite"] = m.Favorite;
    j["organized"] = m.Organized;
    j["color_label"] = platform::orNull(m.ColorLabel);
    j["thumb_path"] = platform::orNull(m.ThumbPath);
    j["play_count"] = m.PlayCount;
    j["codec_video"] = platform::orNull(m.CodecVideo);
    j["resolution"] = platform::orNull(m.Resolution);
    j["container"] = platform::orNull(m.Container);
    j["created_at"] = m.CreatedAt;
    // From here to trickplay_path the keys are written even for an item read with the core columns
    // only: thumbs_up is then 0 and the others are null.
    j["thumbs_up"] = m.ThumbsUp;
    j["latitude"] = platform::orNull(m.Latitude);
    j["longitude"] = platform::orNull(m.Longitude);
    j["overlay_layout"] = platform::orNull(m.OverlayLayout);
    j["trickplay_path"] = platform::orNull(m.TrickplayPath);
    // These four are left out when unset instead of being written as null, so a reader of the JSON
    // must expect the key to be missing.
    if (m.Language) j["language"] = *m.Language;
    if (m.Rights) j["rights"] = *m.Rights;
    if (m.Publisher) j["publisher"] = *m.Publisher;
    if (m.CodecAudio) j["codec_audio"] = *m.CodecAudio;
    // Generic over the element type, so that overload resolution picks the toJSON for tags,
    // pennants or persons.
    auto list = [&](const char* key, const auto& items) {
        // The return has to come before j[key], because indexing with a new key would already
        // create it.
        if (items.empty()) return;
        ordered_json arr = ordered_json::array();
        for (const auto& x : items) arr.push_back(toJSON(x));
        j[key] = std::move(arr);
    };
    list("tags", m.Tags);
    list("pennants", m.Pennants);
    list("persons", m.Persons);
    return j;
}

// Adds to `out` without clearing it, so items can be written one after another into the same
// buffer. Only id has no comma before it; each later key brings its own, so any optional field can
// drop out without breaking the text. With Language "de" and nothing else optional set, the text
// ends in ,"language":"de"}. The keys are literals that need no escaping, while strings from the
// row go through appendString.
void AppendMediaItemJSON(std::string& out, const MediaItem& m) {
    out += "{\"id\":";
    appendInt(out, m.ID);
    out += ",\"chiffre\":";
    appendString(out, m.Chiffre);
    out += ",\"original_name\":";
    appendString(out, m.OriginalName);
    out += ",\"display_title\":";
    appendString(out, m.DisplayTitle);
    out += ",\"media_type\":";
    appendString(out, m.MediaType);
    out += ",\"path\":";
    appendString(out, m.Path);
    out += ",\"file_size\":";
    appendInt(out, m.FileSize);
    out += ",\"date_created\":";
    appendOptString(out, m.DateCreated);
    out += ",\"duration_seconds\":";
    appendOptDouble(out, m.DurationSeconds);
    out += ",\"rating\":";
    appendOptInt(out, m.Rating);
    out += ",\"favorite\":";
    appendBool(out, m.Favorite);
    out += ",\"organized\":";
    appendBool(out, m.Organized);
    out += ",\"color_label\":";
    appendOptString(out, m.ColorLabel);
    out += ",\"thumb_path\":";
    appendOptString(out, m.ThumbPath);
    out += ",\"play_count\":";
    appendInt(out, m.PlayCount);
    out += ",\"codec_video\":";
    appendOptString(out, m.CodecVideo);
    out += ",\"resolution\":";
    appendOptString(out, m.Resolution);
    out += ",\"container\":";
    appendOptString(out, m.Container);
    out += ",\"created_at\":";
    appendString(out, m.CreatedAt);
    out += ",\"thumbs_up\":";
    appendInt(out, m.ThumbsUp);
    out += ",\"latitude\":";
    appendOptDouble(out, m.Latitude);
    out += ",\"longitude\":";
    appendOptDouble(out, m.Longitude);
    out += ",\"overlay_layout\":";
    appendOptString(out, m.OverlayLayout);
    out += ",\"trickplay_path\":";
    appendOptString(out, m.TrickplayPath);
    if (m.Language) {
        out += ",\"language\":";
        appendString(out, *m.Language);
    }
    if (m.Rights) {
        out += ",\"rights\":";
        appendString(out, *m.Rights);
    }
    if (m.Publisher) {
        out += ",\"publisher\":";
        appendString(out, *m.Publisher);
    }
    if (m.CodecAudio) {
        out += ",\"codec_audio\":";
        appendString(out, *m.CodecAudio);
    }
    // The callback writes one whole object; the commas between objects come from appendList.
    appendList(out, ",\"tags\":", m.Tags, [&](const MediaTag& t) {
        out += "{\"id\":";
        appendInt(out, t.ID);
        out += ",\"name\":";
        appendString(out, t.Name);
        out += ",\"color\":";
        appendOptString(out, t.Color);
        out += ",\"solid\":";
        appendBool(out, t.Solid);
        out += ",\"text_color\":";
        appendOptString(out, t.TextColor);
        out += '}';
    });
    appendList(out, ",\"pennants\":", m.Pennants, [&](const MediaPennant& p) {
        out += "{\"id\":";
        appendInt(out, p.ID);
        out += ",\"name\":";
        appendString(out, p.Name);
        out += ",\"short_label\":";
        appendString(out, p.ShortLabel);
        out += ",\"color\":";
        appendString(out, p.Color);
        out += ",\"text_color\":";
        appendString(out, p.TextColor);
        out += '}';
    });
    appendList(out, ",\"persons\":", m.Persons, [&](const MediaPerson& p) {
        out += "{\"id\":";
        appendInt(out, p.ID);
        out += ",\"name\":";
        appendString(out, p.Name);
        out += ",\"profile_image_path\":";
        appendOptString(out, p.ProfileImagePath);
        out += '}';
    });
    out += '}';
}

std::string_view MediaListColumns() {
    // Built on the first call and kept until the program ends, so the returned view stays valid.
    // The COALESCE makes a NULL thumbs_up read as 0.
    static const std::string columns =
        std::string(kItemColumns) + ", COALESCE(thumbs_up, 0), latitude, longitude, overlay_layout, trickplay_path";
    return columns;
}

std::string_view MediaCoreColumns() { return kItemColumns; }

MediaItem ReadMediaListRow(const db::Row& r) { return readListRow(r); }

// Sets only the core fields and leaves the rest of `m` as it was, so a caller may fill other
// fields before or after.
void ReadMediaCoreColumns(const db::Row& r, MediaItem& m) { readCommon(r, m); }

// Appends to the lists without clearing them, so running it twice on the same items would double
// their extras. When a later query fails, what the earlier ones attached stays in `items`, so the
// caller should drop the list on an error.
Status AttachExtras(db::Connection& conn, std::vector<MediaItem>& items) {
    // With no items the IN lists would be empty and the three queries could match nothing.
    if (items.empty()) return OkStatus();
    Status st = forEachLinked(
        conn,
        "SELECT mt.media_id, t.id, t.name, t.color, COALESCE(t.solid, 0), t.text_color FROM media_tags mt "
        "JOIN tags t ON t.id = mt.tag_id WHERE mt.media_id IN (",
        ") ORDER BY mt.sort_order, t.name", items, [&](size_t i, const db::Row& r) {
            // The tag's own fields start at column 1, since column 0 is the media id that
            // forEachLinked has used. As with the flags of an item, only a stored 1 counts as
            // solid.
            items[i].Tags.push_back({r.int64(1), r.text(2), r.optText(3), r.int64(4) == 1, r.optText(5)});
        });
    if (!st) return st.error().wrap("media tags");
    st = forEachLinked(conn,
                       "SELECT mp.media_id, p.id, p.name, p.short_label, p.color, p.text_color FROM media_pennants mp "
                       "JOIN pennants p ON p.id = mp.pennant_id WHERE mp.media_id IN (",
                       ") ORDER BY mp.sort_order, p.name", items, [&](size_t i, const db::Row& r) {
                           // Five plain strings and numbers in the order of MediaPennant's
                           // members; the braces fill them by position, so reordering the struct
                           // or the SELECT alone would swap values silently.
                           items[i].Pennants.push_back({r.int64(1), r.text(2), r.text(3), r.text(4), r.text(5)});
                       });
    if (!st) return st.error().wrap("media pennants");
    // The links are read through their index and each person by its id, in
    // this order whatever the statistics say: taken while there were few
    // persons, they made the planner read every person for each item.
    st = forEachLinked(conn,
                       "SELECT mp.media_id, mp.person_id, (SELECT name FROM persons WHERE id = mp.person_id), "
                       "(SELECT profile_image_path FROM persons WHERE id = mp.person_id) FROM media_persons mp "
                       "INDEXED BY idx_media_persons_unique WHERE mp.media_id IN (",
                       ") GROUP BY mp.media_id, mp.person_id", items, [&](size_t i, const db::Row& r) {
                           // The name comes from a subquery, not a join, so a link whose person is
                           // gone still yields a row, with a NULL name, and must be skipped here.
                           // GROUP BY folds repeated links to the same person into one row.
                           // Without an ORDER BY, SQL promises no order for the persons, unlike
                           // the tags and pennants.
                           if (r.isNull(2)) return;  // no such person
                           items[i].Persons.push_back({r.int64(1), r.text(2), r.optText(3)});
                       });
    // INDEXED BY makes SQLite refuse the statement when the named index is missing, so dropping or
    // renaming idx_media_persons_unique makes this query fail rather than run slowly.
    if (!st) return st.error().wrap("media persons");
    return OkStatus();
}

}  // namespace mavlet::library
