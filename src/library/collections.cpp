/*
 * Serves lists of live media from two sources: rules stored in smart_collections and a table of
 * built-ins fixed in the code. Both paths end in selectMedia, which adds a condition, an order and
 * an optional limit to the filter on deleted_at. A built-in is sized by a separate COUNT query
 * over the same condition, so a change to how conditions are joined has to be made in both places.
 * Reads go through the Database, while creating and deleting run on the caller's Connection.
 */
#include "library/collections.h"

#include <algorithm>
#include <ctime>
#include <string_view>

namespace mavlet::library {

namespace {

constexpr const char* kCollectionMissing = "collection not found";

// Placeholders count from 1, so the values must stand in the order of the question marks in the
// SQL. The visit picks the bind overload for the type each value holds.
void bindValues(db::Statement& st, const std::vector<RuleValue>& args) {
    int idx = 1;
    for (const auto& a : args) std::visit([&](const auto& v) { st.bind(idx++, v); }, a);
}

// Live media under `condition` (may be empty) in `order`, binding `args`.
Result<std::vector<MediaItem>> selectMedia(db::Database& database, const std::string& condition, std::string_view order,
                                           std::vector<RuleValue> args, std::optional<int64_t> limit) {
    std::string sql = "SELECT " + std::string(MediaListColumns()) + " FROM media WHERE deleted_at IS NULL";
    // The parentheses keep an OR inside the condition from escaping the filter: without them "a OR
    // b" would read as (deleted_at IS NULL AND a) OR b and list deleted items that match b.
    if (!condition.empty()) sql += " AND (" + condition + ")";
    sql += " ORDER BY " + std::string(order);
    // The limit's placeholder is the last in the text, so its value has to be appended after those
    // of the condition.
    if (limit) {
        sql += " LIMIT ?";
        args.emplace_back(*limit);
    }
    // Declared before the statement so that it is destroyed after it: the connection stays leased
    // as long as the statement runs on it.
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    auto st = (*lease)->Prepare(sql);
    if (!st) return st.error();
    bindValues(*st, args);
    std::vector<MediaItem> items;
    while (true) {
        auto more = st->step();
        if (!more) return more.error();
        if (!*more) break;
        items.push_back(ReadMediaListRow(st->row()));
    }
    return items;
}

struct Builtin {
    std::string_view name;
    std::string_view icon;
    std::string_view condition;  // "" for none
    std::string_view order;
    bool alwaysListed;
    // Caps the size shown, not the query: with a cap of 20, 35 matches count as 20 and 7 as 7.
    std::optional<int64_t> countCap;
    bool bindsToday;  // the condition's one value is today's local "MM-DD"
};

// Resume positions live in play_history: an item is being watched when the
// latest play of it stopped at a position above 0.
constexpr std::string_view kResumeCondition =
    "(SELECT ph.resume_position FROM play_history ph WHERE ph.media_id = media.id "
    "ORDER BY ph.played_at DESC, ph.id DESC LIMIT 1) > 0";

// The position here is the position in the list, and the name is the key BuiltinCollectionMedia
// looks up. Ordering by id last settles ties, so equal dates keep a stable order. The substr takes
// five characters from the sixth: "2021-07-04" gives "07-04", the form localMonthDay returns.
const Builtin kBuiltins[] = {
    {"On this day", "\U0001F4C5", "substr(date_created, 6, 5) = ?", "date_created DESC, id DESC", false, {}, true},
    {"Recently added", "\U0001F550", "", "created_at DESC, id DESC", true, 50, false},
    {"Continue watching", "\u25B6", kResumeCondition, "created_at DESC, id DESC", false, {}, false},
    {"Never watched",
     "\U0001F441",
     "play_count = 0 AND media_type = 'video'",
     "date_created DESC, id DESC",
     true,
     {},
     false},
    {"Most watched", "\U0001F525", "play_count > 0", "play_count DESC, id DESC", false, 20, false},
    {"Highlights", "\u2B50", "rating >= 4 AND favorite = 1", "date_created DESC, id DESC", false, {}, false},
    {"Not curated", "\u25CB", "organized = 0", "date_created DESC, id DESC", true, {}, false},
};

// Today's local month and day as "MM-DD".
std::string localMonthDay() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[8];
    std::strftime(buf, sizeof buf, "%m-%d", &local);
    return buf;
}

// Must return as many values as the condition has placeholders; the count and the listing both
// bind what it gives.
std::vector<RuleValue> builtinArgs(const Builtin& b) {
    if (b.bindsToday) return {RuleValue(localMonthDay())};
    return {};
}

// The size shown for a built-in; a failed count counts 0.
int64_t builtinCount(db::Database& database, const Builtin& b) {
    std::string sql = "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL";
    if (!b.condition.empty()) sql += " AND (" + std::string(b.condition) + ")";
    auto lease = database.Acquire();
    if (!lease) return 0;
    auto st = (*lease)->Prepare(sql);
    if (!st) return 0;
    bindValues(*st, builtinArgs(b));
    auto row = st->step();
    if (!row || !*row) return 0;
    int64_t count = st->row().int64(0);
    return b.countCap ? std::min(count, *b.countCap) : count;
}

}  // namespace

Result<std::vector<SmartCollection>> ListSmartCollections(db::Database& database) {
    std::vector<SmartCollection> list;
    // A collection without a sort_order is placed by its id: one with id 7 and no position comes
    // after position 5 and before position 8.
    Status st = database.Query(
        "SELECT id, name, rule_json, icon, sort_order, show_on_start FROM smart_collections "
        "ORDER BY COALESCE(sort_order, id), id",
        [&](const db::Row& r) {
            list.push_back(SmartCollection{r.int64(0), r.text(1), r.text(2), r.optText(3), r.optInt64(4),
                                           !r.isNull(5) && r.int64(5) == 1});
        });
    if (!st) return st.error();
    return list;
}

Result<int64_t> CreateSmartCollection(db::Connection& conn, const std::string& name, const std::string& ruleJSON,
                                      const std::optional<std::string>& icon) {
    auto r = conn.Exec("INSERT INTO smart_collections (name, rule_json, icon) VALUES (?, ?, ?)", name, ruleJSON, icon);
    if (!r) return r.error();
    return r->lastInsertId;
}

Status DeleteSmartCollection(db::Connection& conn, int64_t id, std::string& refusal) {
    auto r = conn.Exec("DELETE FROM smart_collections WHERE id = ?", id);
    if (!r) return r.error();
    if (r->changes > 0) return OkStatus();
    refusal = kCollectionMissing;
    return Error(kCollectionMissing);
}

Result<std::optional<std::string>> SmartCollectionRuleJSON(db::Database& database, int64_t id) {
    std::optional<std::string> ruleJSON;
    Status st = database.Query(
        "SELECT rule_json FROM smart_collections WHERE id = ?",
        [&](const db::Row& r) {
            // A NULL rule text becomes "", so that nullopt is left to mean that no row was found.
            ruleJSON = r.optText(0).value_or("");
            return false;
        },
        id);
    if (!st) return st.error();
    return ruleJSON;
}

Result<std::vector<MediaItem>> SmartCollectionMedia(db::Database& database, const std::vector<SmartRule>& rules) {
    RuleSQL sql = BuildRuleSQL(rules);
    return selectMedia(database, sql.condition, "date_created DESC, id DESC", std::move(sql.args), kCollectionLimit);
}

std::vector<BuiltinCollection> ListBuiltinCollections(db::Database& database) {
    std::vector<BuiltinCollection> list;
    for (const auto& b : kBuiltins) {
        const int64_t count = builtinCount(database, b);
        if (!b.alwaysListed && count <= 0) continue;
        list.push_back(BuiltinCollection{std::string(b.name), std::string(b.icon), count});
    }
    return list;
}

Result<std::optional<std::vector<MediaItem>>> BuiltinCollectionMedia(db::Database& database, const std::string& name) {
    for (const auto& b : kBuiltins) {
        if (b.name != name) continue;
        auto items = selectMedia(database, std::string(b.condition), b.order, builtinArgs(b), kCollectionLimit);
        if (!items) return items.error();
        return std::optional<std::vector<MediaItem>>(std::move(*items));
    }
    return std::optional<std::vector<MediaItem>>();
}

Result<std::vector<MediaItem>> Memories(db::Database& database) {
    // SQLite's 'now' is in UTC, unlike the local date bound for the "On this day" built-in, so the
    // two can differ around midnight. A date_created that strftime cannot parse yields NULL and
    // matches nothing.
    return selectMedia(database, "strftime('%m-%d', date_created) = strftime('%m-%d', 'now')",
                       "date_created ASC, id ASC", {}, std::nullopt);
}

}  // namespace mavlet::library
