#include "api/media/media_handlers.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <variant>

#include <re2/re2.h>

#include "api/core/or_null.h"
#include "applog/applog.h"
#include "db/id_set.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "scanner/text_fold.h"
#include "vlc/vlc.h"

namespace mavlet::api {
namespace {

// ---- JSON text -------------------------------------------------------------

// True when `s` is valid UTF-8 holding nothing that JSON escapes (control
// characters, quote, backslash): such text is copied as it is.
bool plainUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') return false;
            ++i;
            continue;
        }
        const size_t len = platform::DecodeUTF8At(s, i).length;
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void appendString(std::string& out, std::string_view s) {
    if (plainUTF8(s)) {
        out += '"';
        platform::AppendHTMLSafeJSON(out, s);
        out += '"';
        return;
    }
    // Escapes and replacement of invalid bytes exactly as the JSON library does.
    platform::AppendHTMLSafeJSON(
        out, ordered_json(std::string(s)).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

void appendInt(std::string& out, int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

void appendOptString(std::string& out, const std::optional<std::string>& v) {
    if (v) appendString(out, *v);
    else out += "null";
}

// Number formatting of the JSON library, so both writers agree.
void appendOptDouble(std::string& out, const std::optional<double>& v) {
    if (v) out += ordered_json(*v).dump();
    else out += "null";
}

void appendOptInt(std::string& out, const std::optional<int64_t>& v) {
    if (v) appendInt(out, *v);
    else out += "null";
}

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

// ---- listing parameters ----------------------------------------------------

using Arg = std::variant<int64_t, std::string>;

void bindArgs(db::Statement& st, const std::vector<Arg>& args) {
    int idx = 1;
    for (const auto& a : args) std::visit([&](const auto& v) { st.bind(idx++, v); }, a);
}

constexpr size_t kMaxLimit = 100000;
constexpr int64_t kDefaultLimit = 500;
constexpr size_t kMaxRegexBytes = 200;

struct SortKey {
    std::string_view key;
    std::string_view column;
};
// The only texts that ever reach ORDER BY.
constexpr SortKey kSortKeys[] = {
    {"date_created", "date_created"},     {"original_name", "original_name"}, {"duration_seconds", "duration_seconds"},
    {"file_size", "file_size"},           {"rating", "rating"},               {"play_count", "play_count"},
    {"created_at", "created_at"},         {"updated_at", "updated_at"},       {"last_played_at", "last_played_at"},
    {"container", "container"},           {"thumbs_up", "COALESCE(thumbs_up, 0)"},
};

std::string orderClause(std::string_view sort, std::string_view order) {
    if (sort == "random") return " ORDER BY RANDOM()";
    std::string_view column = "date_created";
    for (const auto& k : kSortKeys) {
        if (k.key == sort) column = k.column;
    }
    std::string out = " ORDER BY ";
    out += column;
    out += order == "asc" ? " ASC" : " DESC";
    return out;
}

std::string_view trimSpaces(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    const char* ws = " \t\r\n\f\v";
    size_t i = 0;
    while ((i = text.find_first_not_of(ws, i)) != std::string_view::npos) {
        size_t end = text.find_first_of(ws, i);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

std::string quoteFTS(std::string_view word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// One code point after another; the text is valid UTF-8 (lowerUnicode made it).
std::vector<std::string_view> codePoints(std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        len = std::min(len, s.size() - i);
        out.push_back(s.substr(i, len));
        i += len;
    }
    return out;
}

// Both sides fold the letter case with the same Unicode lower-casing
// (lower_unicode in SQL, lowerUnicode here): "ärger" finds "Ärger im Büro".
constexpr std::string_view kPersonMatch =
    "id IN (SELECT mp.media_id FROM media_persons mp JOIN persons p ON p.id = mp.person_id "
    "WHERE lower_unicode(p.name) LIKE ? OR lower_unicode(p.aliases) LIKE ?)";

// One page request as the query parameters describe it.
struct ListRequest {
    std::string where = " WHERE deleted_at IS NULL";
    std::vector<Arg> args;
    std::string fullText;  // a full-text search still to add before the filters
    std::string filters;   // the filters' conditions, after the search's
    std::vector<Arg> filterArgs;
    std::string order;
    int64_t limit = kDefaultLimit;
    int64_t offset = 0;
    std::unique_ptr<RE2> regex;  // set in regex mode: filters the page afterwards
};

// The three ways a full-text search finds an item, each binding its share of
// the search's four values in this order.
constexpr std::string_view kTitleMatch = "SELECT rowid FROM media_fts WHERE media_fts MATCH ?";
constexpr std::string_view kTranscriptMatch =
    "SELECT t.media_id FROM transcripts t JOIN transcript_segments ts ON ts.transcript_id = t.id"
    " JOIN transcript_fts ON transcript_fts.rowid = ts.id WHERE transcript_fts MATCH ?";
constexpr std::string_view kPersonMatchIds =
    "SELECT mp.media_id FROM media_persons mp JOIN persons p ON p.id = mp.person_id "
    "WHERE lower_unicode(p.name) LIKE ? OR lower_unicode(p.aliases) LIKE ?";

// From this many matching items on, a search is tested through an id set.
constexpr size_t kBroadSearch = 20000;

// Adds the ids one query yields to the set.
Status collectIds(db::Connection& conn, std::string_view sql, std::initializer_list<std::string_view> args,
                  db::IdSet& set) {
    auto st = conn.Prepare(sql);
    if (!st) return st.error();
    int idx = 1;
    for (auto a : args) st->bind(idx++, a);
    while (true) {
        auto more = st->step();
        if (!more) return more.error();
        if (!*more) return OkStatus();
        set.insert(st->row().int64(0));
    }
}

// The search reads its matches first. A selective one keeps its
// sub-selects, which SQLite reaches by row id. A broad one (a word most
// titles share) is tested through the set of matching ids instead: the count
// is one pass over the live rows, and the page walks the sort order's index
// and stops once it is full, where the sub-selects would be evaluated into
// temporary tables for the count and again for the page. Items tied in the
// sort order then come in the index's order, as in the listing without a
// search.
Status addFullTextSearch(db::Connection& conn, ListRequest& lr, std::optional<db::IdSetScope>& matchScope) {
    const std::string& q = lr.fullText;
    const std::string prefix = ftsPrefixPhrase(q), words = ftsAllWords(q);
    const std::string like = "%" + scanner::lowerUnicode(q) + "%";
    auto matches = std::make_shared<db::IdSet>();
    if (Status st = collectIds(conn, kTitleMatch, {prefix}, *matches); !st) return st;
    if (Status st = collectIds(conn, kTranscriptMatch, {words}, *matches); !st) return st;
    if (Status st = collectIds(conn, kPersonMatchIds, {like, like}, *matches); !st) return st;
    if (matches->size() >= kBroadSearch) {
        auto scope = db::IdSetScope::Install(conn, std::move(matches));
        if (!scope) return scope.error();
        matchScope.emplace(std::move(*scope));
        lr.where += " AND in_id_set(id)";
        return OkStatus();
    }
    lr.where += " AND (id IN (";
    lr.where += kTitleMatch;
    lr.where += ") OR id IN (";
    lr.where += kTranscriptMatch;
    lr.where += ") OR ";
    lr.where += kPersonMatch;
    lr.where += ')';
    lr.args.insert(lr.args.end(), {prefix, words, like, like});
    return OkStatus();
}

void addFuzzySearch(ListRequest& lr, const std::string& q) {
    std::string pattern = "%";
    const std::string lower = scanner::lowerUnicode(q);
    for (auto cp : codePoints(lower)) {
        pattern += cp;
        pattern += '%';
    }
    lr.where += " AND (lower_unicode(display_title) LIKE ? OR lower_unicode(original_name) LIKE ? OR ";
    lr.where += kPersonMatch;
    lr.where += ')';
    lr.args.insert(lr.args.end(), {pattern, pattern, pattern, pattern});
}

// Adds one IN / NOT IN condition per id of a comma-separated list; parts that
// are not integers are ignored.
void addIDList(ListRequest& lr, const std::string& list, std::string_view condition) {
    if (list.empty()) return;
    for (const auto& part : splitString(list, ',')) {
        auto id = parseID(trimSpaces(part));
        if (!id) continue;
        lr.filters += " AND ";
        lr.filters += condition;
        lr.filterArgs.emplace_back(*id);
    }
}

// The type, rating and organised flag have indexes of few distinct values:
// walking one of them and fetching most rows one by one is several times
// slower than one pass over the table, so their conditions are written as
// "+column", which keeps the planner off those indexes and means the same.
void addFilters(ListRequest& lr, const http::Request& req) {
    auto textFilter = [&](const char* param, std::string_view condition) {
        std::string v = req.query(param);
        if (v.empty()) return;
        lr.filters += condition;
        lr.filterArgs.emplace_back(std::move(v));
    };
    textFilter("type", " AND +media_type = ?");
    textFilter("person_id", " AND id IN (SELECT media_id FROM media_persons WHERE person_id = ?)");
    addIDList(lr, req.query("tags"), "id IN (SELECT media_id FROM media_tags WHERE tag_id = ?)");
    addIDList(lr, req.query("tags_exclude"), "id NOT IN (SELECT media_id FROM media_tags WHERE tag_id = ?)");
    addIDList(lr, req.query("pennants"), "id IN (SELECT media_id FROM media_pennants WHERE pennant_id = ?)");
    addIDList(lr, req.query("pennants_exclude"),
              "id NOT IN (SELECT media_id FROM media_pennants WHERE pennant_id = ?)");
    textFilter("color_label", " AND color_label = ?");

    const std::string favorite = req.query("favorite");
    if (favorite == "1") lr.filters += " AND favorite = 1";
    else if (favorite == "0") lr.filters += " AND (favorite = 0 OR favorite IS NULL)";
    const std::string organized = req.query("organized");
    if (organized == "1") lr.filters += " AND +organized = 1";
    else if (organized == "0") lr.filters += " AND +organized = 0";
    if (auto rating = parseID(req.query("min_rating")); rating && *rating >= 1 && *rating <= 5) {
        lr.filters += " AND +rating >= ?";
        lr.filterArgs.emplace_back(*rating);
    }
}

void readPaging(ListRequest& lr, const http::Request& req) {
    auto limit = parseID(req.query("limit"));
    if (limit && *limit == 0) lr.limit = kMaxLimit;
    else if (limit && *limit > 0 && *limit <= static_cast<int64_t>(kMaxLimit)) lr.limit = *limit;
    auto offset = parseID(req.query("offset"));
    if (offset && *offset > 0) lr.offset = *offset;
}

// Adds the full-text search, which reads the database, and then the filters.
// `matchScope` keeps a broad search's id set on the connection; it must
// outlive the statements.
Status completeConditions(db::Connection& conn, ListRequest& lr, std::optional<db::IdSetScope>& matchScope) {
    if (!lr.fullText.empty()) {
        if (Status st = addFullTextSearch(conn, lr, matchScope); !st) return st;
    }
    lr.where += lr.filters;
    lr.args.insert(lr.args.end(), lr.filterArgs.begin(), lr.filterArgs.end());
    return OkStatus();
}

// Builds the request; answers 400 and returns nullopt for a bad expression.
std::optional<ListRequest> parseListRequest(const http::Request& req, http::ResponseWriter& w) {
    ListRequest lr;
    std::string q = req.query("q");
    std::erase(q, '\0');
    const std::string mode = req.query("search_mode");
    if (!q.empty()) {
        if (mode == "regex") {
            if (q.size() > kMaxRegexBytes) {
                w.error(400, "regex too long (max 200 chars)");
                return std::nullopt;
            }
            RE2::Options opts;
            opts.set_log_errors(false);
            lr.regex = std::make_unique<RE2>("(?i)" + q, opts);
            if (!lr.regex->ok()) {
                w.error(400, "invalid regex");
                return std::nullopt;
            }
        } else if (mode == "fuzzy") {
            addFuzzySearch(lr, q);
        } else {
            lr.fullText = std::move(q);
        }
    }
    addFilters(lr, req);
    lr.order = orderClause(req.query("sort"), req.query("order"));
    readPaging(lr, req);
    return lr;
}

// ---- writing the page ----------------------------------------------------------

// Writes the listing object. A page that fits in one piece goes out as one
// whole reply; a larger one is streamed piece by piece, so the reply is never
// held in memory as a whole.
class PageWriter {
public:
    explicit PageWriter(http::ResponseWriter& w) : w_(w) { buf_ = "{\"items\":"; }

    void add(const MediaItem& item) {
        buf_ += any_ ? ',' : '[';
        any_ = true;
        appendMediaItemJSON(buf_, item);
    }

    // Sends what is buffered as part of a stream; false when the client is gone.
    bool flush() {
        if (!streaming_) {
            if (!startJSONStream(w_)) return false;
            streaming_ = true;
        }
        bool ok = w_.writeChunk(buf_);
        buf_.clear();
        return ok;
    }

    // `nullWhenEmpty`: the regex filter writes null for a page without matches.
    void finish(bool nullWhenEmpty, int64_t limit, int64_t offset, int64_t total) {
        if (!any_) buf_ += nullWhenEmpty ? "null" : "[]";
        else buf_ += ']';
        buf_ += ",\"limit\":";
        appendInt(buf_, limit);
        buf_ += ",\"offset\":";
        appendInt(buf_, offset);
        buf_ += ",\"total_count\":";
        appendInt(buf_, total);
        buf_ += "}\n";
        if (streaming_) {
            w_.writeChunk(buf_);
            return;
        }
        writeJSONText(w_, 200, buf_);
    }

    // A failure after the stream began cuts the connection, so the client
    // cannot take a truncated list for a complete one.
    void fail(const Error& err) {
        if (streaming_) {
            LOGF("ERROR [ListMedia]: %s", err.message.c_str());
            w_.abort();
            return;
        }
        // A search text or id list beyond SQLite's limits is the request's
        // fault, not the server's.
        if (db::IsQueryTooComplex(err)) {
            LOGF("ListMedia: search refused: %s", err.message.c_str());
            w_.error(400, "search too complex");
            return;
        }
        internalError(w_, "ListMedia", err);
    }

private:
    http::ResponseWriter& w_;
    std::string buf_;
    bool any_ = false;
    bool streaming_ = false;
};

constexpr size_t kPieceItems = 1000;

Result<int64_t> countMatches(db::Connection& conn, const ListRequest& lr) {
    auto st = conn.Prepare("SELECT COUNT(*) FROM media" + lr.where);
    if (!st) return st.error().wrap("count");
    bindArgs(*st, lr.args);
    auto row = st->step();
    if (!row) return row.error().wrap("count");
    return *row ? st->row().int64(0) : 0;
}

bool regexMatches(const RE2& re, const MediaItem& m) {
    return RE2::PartialMatch(m.DisplayTitle, re) || RE2::PartialMatch(m.OriginalName, re);
}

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
    std::string sql(head);
    sql += placeholders(items.size());
    sql += tail;
    auto st = conn.Prepare(sql);
    if (!st) return st.error();
    std::unordered_map<int64_t, size_t> index;
    index.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        st->bind(static_cast<int>(i + 1), items[i].ID);
        index.emplace(items[i].ID, i);
    }
    while (true) {
        auto more = st->step();
        if (!more) return more.error();
        if (!*more) return OkStatus();
        db::Row r = st->row();
        auto it = index.find(r.int64(0));
        if (it != index.end()) onRow(it->second, r);
    }
}

}  // namespace

// ---- MediaItem -------------------------------------------------------------------

ordered_json toJSON(const MediaTag& t) {
    ordered_json j;
    j["id"] = t.ID;
    j["name"] = t.Name;
    j["color"] = orNull(t.Color);
    j["solid"] = t.Solid;
    j["text_color"] = orNull(t.TextColor);
    return j;
}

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
    j["profile_image_path"] = orNull(p.ProfileImagePath);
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
    j["date_created"] = orNull(m.DateCreated);
    j["duration_seconds"] = orNull(m.DurationSeconds);
    j["rating"] = orNull(m.Rating);
    j["favorite"] = m.Favorite;
    j["organized"] = m.Organized;
    j["color_label"] = orNull(m.ColorLabel);
    j["thumb_path"] = orNull(m.ThumbPath);
    j["play_count"] = m.PlayCount;
    j["codec_video"] = orNull(m.CodecVideo);
    j["resolution"] = orNull(m.Resolution);
    j["container"] = orNull(m.Container);
    j["created_at"] = m.CreatedAt;
    j["thumbs_up"] = m.ThumbsUp;
    j["latitude"] = orNull(m.Latitude);
    j["longitude"] = orNull(m.Longitude);
    j["overlay_layout"] = orNull(m.OverlayLayout);
    j["trickplay_path"] = orNull(m.TrickplayPath);
    if (m.Language) j["language"] = *m.Language;
    if (m.Rights) j["rights"] = *m.Rights;
    if (m.Publisher) j["publisher"] = *m.Publisher;
    auto list = [&](const char* key, const auto& items) {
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

void appendMediaItemJSON(std::string& out, const MediaItem& m) {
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
    static const std::string columns =
        std::string(kItemColumns) + ", COALESCE(thumbs_up, 0), latitude, longitude, overlay_layout, trickplay_path";
    return columns;
}

MediaItem ReadMediaListRow(const db::Row& r) { return readListRow(r); }

void ReadMediaCoreColumns(const db::Row& r, MediaItem& m) { readCommon(r, m); }

Status attachMediaExtras(db::Connection& conn, std::vector<MediaItem>& items) {
    if (items.empty()) return OkStatus();
    Status st = forEachLinked(
        conn,
        "SELECT mt.media_id, t.id, t.name, t.color, COALESCE(t.solid, 0), t.text_color FROM media_tags mt "
        "JOIN tags t ON t.id = mt.tag_id WHERE mt.media_id IN (",
        ") ORDER BY mt.sort_order, t.name", items, [&](size_t i, const db::Row& r) {
            items[i].Tags.push_back({r.int64(1), r.text(2), r.optText(3), r.int64(4) == 1, r.optText(5)});
        });
    if (!st) return st.error().wrap("media tags");
    st = forEachLinked(
        conn,
        "SELECT mp.media_id, p.id, p.name, p.short_label, p.color, p.text_color FROM media_pennants mp "
        "JOIN pennants p ON p.id = mp.pennant_id WHERE mp.media_id IN (",
        ") ORDER BY mp.sort_order, p.name", items, [&](size_t i, const db::Row& r) {
            items[i].Pennants.push_back({r.int64(1), r.text(2), r.text(3), r.text(4), r.text(5)});
        });
    if (!st) return st.error().wrap("media pennants");
    st = forEachLinked(
        conn,
        "SELECT mp.media_id, p.id, p.name, p.profile_image_path FROM media_persons mp "
        "JOIN persons p ON p.id = mp.person_id WHERE mp.media_id IN (",
        ") GROUP BY mp.media_id, mp.person_id", items, [&](size_t i, const db::Row& r) {
            items[i].Persons.push_back({r.int64(1), r.text(2), r.optText(3)});
        });
    if (!st) return st.error().wrap("media persons");
    return OkStatus();
}

std::string ftsPrefixPhrase(std::string_view text) {
    auto words = splitWords(text);
    if (words.empty()) return "\"\"";  // an empty phrase: matches nothing
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += " + ";
        out += quoteFTS(words[i]);
    }
    out += '*';
    return out;
}

std::string ftsAllWords(std::string_view text) {
    auto words = splitWords(text);
    if (words.empty()) return "\"\"";
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += quoteFTS(words[i]);
    }
    return out;
}

// ---- handlers ----------------------------------------------------------------

void ListMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto lr = parseListRequest(req, w);
    if (!lr) return;
    PageWriter page(w);
    auto lease = h.db->Acquire();
    if (!lease) return page.fail(lease.error());
    db::Connection& conn = **lease;
    std::optional<db::IdSetScope> matchScope;
    if (Status s = completeConditions(conn, *lr, matchScope); !s) return page.fail(s.error());

    auto total = countMatches(conn, *lr);
    if (!total) return page.fail(total.error());

    std::string sql = "SELECT " + std::string(MediaListColumns()) + " FROM media";
    sql += lr->where + lr->order + " LIMIT ? OFFSET ?";
    auto st = conn.Prepare(sql);
    if (!st) return page.fail(st.error());
    auto args = lr->args;
    args.emplace_back(lr->limit);
    args.emplace_back(lr->offset);
    bindArgs(*st, args);

    // The page is read, enriched and written in pieces; the statement stays
    // open meanwhile, so every piece sees the same state of the library.
    std::vector<MediaItem> piece;
    piece.reserve(std::min<size_t>(static_cast<size_t>(lr->limit), kPieceItems));
    bool done = false;
    while (!done) {
        piece.clear();
        while (piece.size() < kPieceItems) {
            auto more = st->step();
            if (!more) return page.fail(more.error());
            if (!*more) {
                done = true;
                break;
            }
            MediaItem item = readListRow(st->row());
            if (lr->regex && !regexMatches(*lr->regex, item)) continue;
            piece.push_back(std::move(item));
        }
        if (Status s = attachMediaExtras(conn, piece); !s) return page.fail(s.error());
        for (const auto& item : piece) page.add(item);
        if (!done && !page.flush()) return;  // the client went away
    }
    page.finish(lr->regex != nullptr, lr->limit, lr->offset, *total);
}

void GetMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<MediaItem> item;
    std::string sql = "SELECT ";
    sql += kItemColumns;
    sql += ", language, rights, publisher FROM media WHERE id = ?";
    Status st = h.db->Query(
        sql,
        [&](const db::Row& r) {
            MediaItem m;
            readCommon(r, m);
            m.Language = r.optText(19);
            m.Rights = r.optText(20);
            m.Publisher = r.optText(21);
            item = std::move(m);
            return false;
        },
        *id);
    if (!st) return internalError(w, "GetMedia", st.error());
    if (!item) return w.error(404, "not found");
    writeJSON(w, toJSON(*item));
}

void PlayMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<std::pair<std::string, std::string>> row;  // stored path, media type
    Status st = h.db->Query(
        "SELECT path, media_type FROM media WHERE id = ?",
        [&](const db::Row& r) {
            row.emplace(r.text(0), r.text(1));
            return false;
        },
        *id);
    if (!st) return internalError(w, "PlayMedia/query", st.error());
    if (!row) return w.error(404, "not found");

    std::string program = h.cfg->ImageViewerPath.get();
    std::vector<std::string> args;
    if (row->second != "photo" || program.empty()) {
        program = h.cfg->PlayerPath.get();
        args = h.cfg->PlayerArgs.get();
    }
    const auto file = h.mediaFile(row->first, pathutil::Missing::Allow);
    if (!file) return w.error(404, "not found");
    if (Status started = vlc::Play(program, *file, args); !started)
        return internalError(w, "PlayMedia/player", started.error());

    // The player is running; a failed statistics write is logged, not answered.
    if (h.hasConsent("usage_stats")) {
        auto counted = h.db->Exec(
            "UPDATE media SET play_count = COALESCE(play_count, 0) + 1, "
            "last_played_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?",
            *id);
        if (!counted)
            LOGF("PlayMedia: play_count update error for media %lld: %s", static_cast<long long>(*id),
                 counted.error().message.c_str());
        auto recorded = h.db->Exec("INSERT INTO play_history (media_id) VALUES (?)", *id);
        if (!recorded)
            LOGF("PlayMedia: play_history insert error for media %lld: %s", static_cast<long long>(*id),
                 recorded.error().message.c_str());
    }
    replyStatus(w, "playing");
}

void UpdateMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<std::string> notes, language, rights, publisher;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("notes", notes).get("language", language).get("rights", rights).get("publisher", publisher);
        }))
        return;
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"UPDATE media SET notes = ? WHERE id = ?", &notes},
        {"UPDATE media SET language = ? WHERE id = ?", &language},
        {"UPDATE media SET rights = ? WHERE id = ?", &rights},
        {"UPDATE media SET publisher = ? WHERE id = ?", &publisher},
    };
    Status st = h.db->Transaction([&](db::Connection& conn) -> Status {
        for (const auto& [sql, value] : fields) {
            if (!*value) continue;
            if (auto r = conn.Exec(sql, **value, *id); !r) return r.error();
        }
        return OkStatus();
    });
    if (!st) return internalError(w, "UpdateMedia", st.error());
    replyStatus(w, "updated");
}

void SaveResumePosition(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    double position = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("position", position); })) return;
    bool unknownMedia = false;
    Status st = h.db->Transaction([&](db::Connection& conn) -> Status {
        auto updated = conn.Exec(
            "UPDATE play_history SET resume_position = ? WHERE id = "
            "(SELECT id FROM play_history WHERE media_id = ? ORDER BY played_at DESC, id DESC LIMIT 1)",
            position, *id);
        if (!updated) return updated.error();
        if (updated->changes > 0) return OkStatus();
        auto inserted = conn.Exec("INSERT INTO play_history (media_id, resume_position) VALUES (?, ?)", *id, position);
        if (!inserted && inserted.error().code == SQLITE_CONSTRAINT_FOREIGNKEY) unknownMedia = true;
        if (!inserted) return inserted.error();
        return OkStatus();
    });
    if (unknownMedia) return w.error(404, "not found");
    if (!st) return internalError(w, "SaveResumePosition", st.error());
    replyStatus(w, "saved");
}

void GetResumePosition(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    double position = 0;
    Status st = h.db->Query(
        "SELECT resume_position FROM play_history WHERE media_id = ? AND resume_position > 0 "
        "ORDER BY played_at DESC, id DESC LIMIT 1",
        [&](const db::Row& r) { position = r.real(0); }, *id);
    if (!st) return internalError(w, "GetResumePosition", st.error());
    writeJSON(w, json{{"position", position}});
}

}  // namespace mavlet::api
