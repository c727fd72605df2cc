#include "library/media_query.h"

#include <algorithm>
#include <variant>

#include <re2/re2.h>

#include "db/id_set.h"
#include "platform/text_fold.h"

namespace mavlet::library {
namespace {

using Arg = std::variant<int64_t, std::string>;

void bindArgs(db::Statement& st, const std::vector<Arg>& args) {
    int idx = 1;
    for (const auto& a : args) std::visit([&](const auto& v) { st.bind(idx++, v); }, a);
}

struct SortKey {
    std::string_view key;
    std::string_view column;
};
// The only texts that ever reach ORDER BY.
constexpr SortKey kSortKeys[] = {
    {"date_created", "date_created"},
    {"original_name", "original_name"},
    {"duration_seconds", "duration_seconds"},
    {"file_size", "file_size"},
    {"rating", "rating"},
    {"play_count", "play_count"},
    {"created_at", "created_at"},
    {"updated_at", "updated_at"},
    {"last_played_at", "last_played_at"},
    {"container", "container"},
    {"thumbs_up", "COALESCE(thumbs_up, 0)"},
};

std::string orderClause(std::string_view sort, bool ascending, bool tiesById) {
    if (sort == "random") return " ORDER BY RANDOM()";
    std::string_view column = "date_created";
    for (const auto& k : kSortKeys) {
        if (k.key == sort) column = k.column;
    }
    const std::string_view direction = ascending ? " ASC" : " DESC";
    std::string out = " ORDER BY ";
    out += column;
    out += direction;
    if (tiesById) {
        out += ", id";
        out += direction;
    }
    return out;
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
// The persons are matched first (a few rows, each name folded once), then
// their links are read through the person index, named so that statistics
// taken while there were hardly any links cannot turn it into a scan of all.
constexpr std::string_view kPersonMatchIds =
    "SELECT media_id FROM media_persons INDEXED BY idx_media_persons_person_id WHERE person_id IN "
    "(SELECT id FROM persons WHERE lower_unicode(name) LIKE ? OR lower_unicode(aliases) LIKE ?)";

constexpr std::string_view kAllRows = " FROM media";
constexpr std::string_view kLiveRows = " WHERE deleted_at IS NULL";

// The FROM and WHERE clauses of a filter and the values of both, in binding
// order (a FROM with a value comes from the search, which is added first).
struct Conditions {
    std::string from{kAllRows};
    std::string where{kLiveRows};
    std::vector<Arg> args;
    bool tiesById = false;  // the page orders tied items by id (see addFullTextSearch)
};

// The three ways a full-text search finds an item.
constexpr std::string_view kTitleMatch = "SELECT rowid FROM media_fts WHERE media_fts MATCH ?";
constexpr std::string_view kTranscriptMatch =
    "SELECT t.media_id FROM transcripts t JOIN transcript_segments ts ON ts.transcript_id = t.id"
    " JOIN transcript_fts ON transcript_fts.rowid = ts.id WHERE transcript_fts MATCH ?";

// The items of a selective search, read from the list of their ids one by
// one through the row id. CROSS JOIN fixes the order of the loops, so no
// statistics (none yet, or taken while the library was small) can make
// SQLite walk a sort order's index over every live row instead, testing each
// against the matches.
constexpr std::string_view kMatchedRows =
    " FROM (SELECT value AS matched_id FROM json_each(?)) AS matched"
    " CROSS JOIN media ON media.id = matched.matched_id";

// From this many matching items on, a search is tested through an id set.
constexpr size_t kBroadSearch = 20000;

// Hands each id one query yields to `onId`.
template <typename OnId>
Status forEachId(db::Connection& conn, std::string_view sql, const std::vector<Arg>& args, OnId&& onId) {
    auto st = conn.Prepare(sql);
    if (!st) return st.error();
    bindArgs(*st, args);
    while (true) {
        auto more = st->step();
        if (!more) return more.error();
        if (!*more) return OkStatus();
        onId(st->row().int64(0));
    }
}

// The ids of a search's matches, each once; the list is kept only while the
// search may still be selective.
struct Matches {
    std::shared_ptr<db::IdSet> set = std::make_shared<db::IdSet>();
    std::vector<int64_t> list;
};

Status addMatches(db::Connection& conn, std::string_view sql, const std::vector<Arg>& args, Matches& m) {
    return forEachId(conn, sql, args, [&](int64_t id) {
        if (m.set->contains(id)) return;
        m.set->insert(id);
        if (m.list.size() < kBroadSearch) m.list.push_back(id);
    });
}

std::string jsonList(const std::vector<int64_t>& ids) {
    std::string list = "[";
    for (int64_t id : ids) {
        if (list.size() > 1) list += ',';
        list += std::to_string(id);
    }
    list += ']';
    return list;
}

// The search reads its matches first. A selective one reads the page and
// the count from the list of them (kMatchedRows); its items tied in the sort
// order are put in id order, in the sort's direction, as the sort order's
// index has them. A broad one (a word most titles share) is tested through
// the set of matching ids instead: the count is one pass over the live rows,
// and the page walks the sort order's index and stops once it is full. Either
// way, tied items come as in the listing without a search.
Status addFullTextSearch(db::Connection& conn, Conditions& lr, const std::string& q,
                         std::optional<db::IdSetScope>& matchScope) {
    const std::string like = "%" + platform::lowerUnicode(q) + "%";
    Matches matches;
    if (Status st = addMatches(conn, kTitleMatch, {ftsPrefixPhrase(q)}, matches); !st) return st;
    if (Status st = addMatches(conn, kTranscriptMatch, {ftsAllWords(q)}, matches); !st) return st;
    if (Status st = addMatches(conn, kPersonMatchIds, {like, like}, matches); !st) return st;
    if (matches.set->size() >= kBroadSearch) {
        auto scope = db::IdSetScope::Install(conn, std::move(matches.set));
        if (!scope) return scope.error();
        matchScope.emplace(std::move(*scope));
        lr.where += " AND in_id_set(id)";
        return OkStatus();
    }
    lr.from = kMatchedRows;
    lr.args.emplace_back(jsonList(matches.list));
    lr.tiesById = true;
    return OkStatus();
}

void addFuzzySearch(Conditions& lr, const std::string& q) {
    std::string pattern = "%";
    const std::string lower = platform::lowerUnicode(q);
    for (auto cp : codePoints(lower)) {
        pattern += cp;
        pattern += '%';
    }
    lr.where += " AND (lower_unicode(display_title) LIKE ? OR lower_unicode(original_name) LIKE ? OR id IN (";
    lr.where += kPersonMatchIds;
    lr.where += "))";
    lr.args.insert(lr.args.end(), {pattern, pattern, pattern, pattern});
}

// One IN / NOT IN condition per id.
void addIDList(Conditions& lr, const std::vector<int64_t>& ids, std::string_view condition) {
    for (int64_t id : ids) {
        lr.where += " AND ";
        lr.where += condition;
        lr.args.emplace_back(id);
    }
}

// The type, rating and organised flag have indexes of few distinct values:
// walking one of them and fetching most rows one by one is several times
// slower than one pass over the table, so their conditions are written as
// "+column", which keeps the planner off those indexes and means the same.
void addFilters(Conditions& lr, const MediaFilter& f) {
    auto textFilter = [&](const std::string& value, std::string_view condition) {
        if (value.empty()) return;
        lr.where += condition;
        lr.args.emplace_back(value);
    };
    textFilter(f.MediaType, " AND +media_type = ?");
    textFilter(f.PersonID, " AND id IN (SELECT media_id FROM media_persons WHERE person_id = ?)");
    addIDList(lr, f.Tags, "id IN (SELECT media_id FROM media_tags WHERE tag_id = ?)");
    addIDList(lr, f.TagsExcluded, "id NOT IN (SELECT media_id FROM media_tags WHERE tag_id = ?)");
    addIDList(lr, f.Pennants, "id IN (SELECT media_id FROM media_pennants WHERE pennant_id = ?)");
    addIDList(lr, f.PennantsExcluded, "id NOT IN (SELECT media_id FROM media_pennants WHERE pennant_id = ?)");
    textFilter(f.ColorLabel, " AND color_label = ?");

    if (f.Favorite) lr.where += *f.Favorite ? " AND favorite = 1" : " AND (favorite = 0 OR favorite IS NULL)";
    if (f.Organized) lr.where += *f.Organized ? " AND +organized = 1" : " AND +organized = 0";
    if (f.MinRating && *f.MinRating >= 1 && *f.MinRating <= 5) {
        lr.where += " AND +rating >= ?";
        lr.args.emplace_back(*f.MinRating);
    }
}

// The search, which may read the database, and then the filters.
// `matchScope` keeps a broad search's id set on the connection; it must
// outlive the statements.
Result<Conditions> conditionsOf(db::Connection& conn, const MediaFilter& f, std::optional<db::IdSetScope>& matchScope) {
    Conditions lr;
    if (!f.Text.empty() && f.Mode == SearchMode::FullText) {
        if (Status st = addFullTextSearch(conn, lr, f.Text, matchScope); !st) return st.error();
    } else if (!f.Text.empty() && f.Mode == SearchMode::Fuzzy) {
        addFuzzySearch(lr, f.Text);
    }
    addFilters(lr, f);
    return lr;
}

Result<int64_t> countRows(db::Connection& conn, const Conditions& lr) {
    auto st = conn.Prepare("SELECT COUNT(*)" + lr.from + lr.where);
    if (!st) return st.error().wrap("count");
    bindArgs(*st, lr.args);
    auto row = st->step();
    if (!row) return row.error().wrap("count");
    return *row ? st->row().int64(0) : 0;
}

// The count of every live item, which each page of the unfiltered listing
// shows, is kept by the database's triggers as items are added, removed,
// trashed and restored: read, not counted.
Result<int64_t> countMatches(db::Connection& conn, const Conditions& lr) {
    if (lr.from != kAllRows || lr.where != kLiveRows || !lr.args.empty()) return countRows(conn, lr);
    auto kept = conn.QueryInt("SELECT count FROM live_media_count WHERE id = 1");
    if (!kept) return kept.error().wrap("live count");
    return *kept ? **kept : countRows(conn, lr);
}

bool regexMatches(const RE2& re, const MediaItem& m) {
    return RE2::PartialMatch(m.DisplayTitle, re) || RE2::PartialMatch(m.OriginalName, re);
}

// The page statement with its values bound.
Result<db::Statement> preparePage(db::Connection& conn, const MediaFilter& f, const Conditions& lr,
                                  std::string_view head) {
    std::string sql(head);
    sql += "SELECT " + std::string(MediaListColumns());
    sql += lr.from + lr.where + orderClause(f.Sort, f.Ascending, lr.tiesById) + " LIMIT ? OFFSET ?";
    auto st = conn.Prepare(sql);
    if (!st) return st.error();
    auto args = lr.args;
    args.emplace_back(f.Limit);
    args.emplace_back(f.Offset);
    bindArgs(*st, args);
    return st;
}

}  // namespace

Result<std::shared_ptr<const re2::RE2>> CompileSearchRegex(std::string_view text) {
    if (text.size() > kMaxRegexBytes) return Error("regex too long (max 200 chars)");
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>("(?i)" + std::string(text), opts);
    if (!re->ok()) return Error("invalid regex");
    return std::shared_ptr<const RE2>(std::move(re));
}

Result<PageEnd> QueryPieces(db::Connection& conn, const MediaFilter& filter, const PieceReader& onPiece) {
    std::optional<db::IdSetScope> matchScope;
    auto lr = conditionsOf(conn, filter, matchScope);
    if (!lr) return lr.error();
    auto total = countMatches(conn, *lr);
    if (!total) return total.error();
    auto st = preparePage(conn, filter, *lr, "");
    if (!st) return st.error();

    const RE2* regex = filter.Mode == SearchMode::Regex ? filter.Regex.get() : nullptr;
    std::vector<MediaItem> piece;
    piece.reserve(std::min<size_t>(static_cast<size_t>(filter.Limit), kPieceItems));
    bool done = false;
    while (!done) {
        piece.clear();
        while (piece.size() < kPieceItems) {
            auto more = st->step();
            if (!more) return more.error();
            if (!*more) {
                done = true;
                break;
            }
            MediaItem item = ReadMediaListRow(st->row());
            if (regex && !regexMatches(*regex, item)) continue;
            piece.push_back(std::move(item));
        }
        if (Status s = AttachExtras(conn, piece); !s) return s.error();
        if (!onPiece(piece, done)) return PageEnd{*total, true};
    }
    return PageEnd{*total, false};
}

Result<Page> Query(db::Connection& conn, const MediaFilter& filter) {
    Page page{{}, filter.Limit, filter.Offset, 0};
    auto end = QueryPieces(conn, filter, [&](const std::vector<MediaItem>& piece, bool) {
        page.Items.insert(page.Items.end(), piece.begin(), piece.end());
        return true;
    });
    if (!end) return end.error();
    page.TotalCount = end->TotalCount;
    return page;
}

Result<std::string> PagePlan(db::Connection& conn, const MediaFilter& filter) {
    std::optional<db::IdSetScope> matchScope;
    auto lr = conditionsOf(conn, filter, matchScope);
    if (!lr) return lr.error();
    auto st = preparePage(conn, filter, *lr, "EXPLAIN QUERY PLAN ");
    if (!st) return st.error();
    std::string plan;
    while (true) {
        auto more = st->step();
        if (!more) return more.error();
        if (!*more) return plan;
        plan += st->row().text(3) + "; ";
    }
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

}  // namespace mavlet::library
