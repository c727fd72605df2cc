#include "api/library/collections.h"

#include <ctime>
#include <optional>

#include "library/media_item.h"
#include "library/smart_rules.h"
#include "api/core/reply.h"
#include "applog/applog.h"

namespace mavlet::api {
namespace {

using library::RuleValue;

constexpr int64_t kCollectionLimit = 500;

// ---- media lists -----------------------------------------------------------

void bindValues(db::Statement& st, const std::vector<RuleValue>& args) {
    int idx = 1;
    for (const auto& a : args) std::visit([&](const auto& v) { st.bind(idx++, v); }, a);
}

// Selects live media under `condition` (may be empty) in `order`, binding
// `args`, and answers them as a list of MediaItem.
void answerMedia(Handler& h, http::ResponseWriter& w, std::string_view tag, const std::string& condition,
                 std::string_view order, std::vector<RuleValue> args, std::optional<int64_t> limit) {
    std::string sql = "SELECT " + std::string(library::MediaListColumns()) + " FROM media WHERE deleted_at IS NULL";
    if (!condition.empty()) sql += " AND (" + condition + ")";
    sql += " ORDER BY " + std::string(order);
    if (limit) {
        sql += " LIMIT ?";
        args.emplace_back(*limit);
    }
    ordered_json list = ordered_json::array();
    auto lease = h.db->Acquire();
    if (!lease) return internalError(w, tag, lease.error());
    auto st = (*lease)->Prepare(sql);
    if (!st) return internalError(w, tag, st.error());
    bindValues(*st, args);
    while (true) {
        auto more = st->step();
        if (!more) return internalError(w, tag, more.error());
        if (!*more) break;
        list.push_back(toJSON(library::ReadMediaListRow(st->row())));
    }
    writeJSON(w, list);
}

// ---- built-in collections -------------------------------------------------

struct Builtin {
    std::string_view name;
    std::string_view icon;
    std::string_view condition;  // "" for none
    std::string_view order;
    bool alwaysListed;
    std::optional<int64_t> countCap;
    bool bindsToday;  // the condition's one value is today's local "MM-DD"
};

// Resume positions live in play_history: an item is being watched when the
// latest play of it stopped at a position above 0.
constexpr std::string_view kResumeCondition =
    "(SELECT ph.resume_position FROM play_history ph WHERE ph.media_id = media.id "
    "ORDER BY ph.played_at DESC, ph.id DESC LIMIT 1) > 0";

const Builtin kBuiltins[] = {
    {"On this day", "\U0001F4C5", "substr(date_created, 6, 5) = ?", "date_created DESC, id DESC", false, {}, true},
    {"Recently added", "\U0001F550", "", "created_at DESC, id DESC", true, 50, false},
    {"Continue watching", "\u25B6", kResumeCondition, "created_at DESC, id DESC", false, {}, false},
    {"Never watched", "\U0001F441", "play_count = 0 AND media_type = 'video'", "date_created DESC, id DESC", true, {},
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

void ListSmartCollections(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT id, name, rule_json, icon, sort_order, show_on_start FROM smart_collections "
        "ORDER BY COALESCE(sort_order, id), id",
        [&](const db::Row& r) {
            ordered_json c;
            c["id"] = r.int64(0);
            c["name"] = r.text(1);
            c["rule_json"] = r.text(2);
            auto icon = r.optText(3);
            c["icon"] = icon ? ordered_json(*icon) : ordered_json(nullptr);
            auto order = r.optInt64(4);
            c["sort_order"] = order ? ordered_json(*order) : ordered_json(nullptr);
            c["show_on_start"] = !r.isNull(5) && r.int64(5) == 1;
            c["count"] = 0;
            list.push_back(std::move(c));
        });
    if (!st) return w.error(500, st.error().message);
    writeJSON(w, list);
}

void CreateSmartCollection(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name, ruleJSON;
    std::optional<std::string> icon;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("name", name).get("rule_json", ruleJSON).get("icon", icon); }))
        return;
    // Rules that cannot be read would never select what they say.
    if (auto rules = library::ParseSmartRules(ruleJSON); !rules) {
        return w.error(400, "invalid rule_json: " + rules.error().message);
    }
    auto r = h.db->Exec("INSERT INTO smart_collections (name, rule_json, icon) VALUES (?, ?, ?)", name, ruleJSON, icon);
    if (!r) return w.error(500, r.error().message);
    writeJSON(w, {{"id", r->lastInsertId}, {"status", "created"}});
}

void DeleteSmartCollection(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto r = h.db->Exec("DELETE FROM smart_collections WHERE id = ?", *id);
    if (!r) return internalError(w, "DeleteSmartCollection", r.error());
    if (r->changes == 0) return w.error(404, "collection not found");
    replyStatus(w, "deleted");
}

void GetSmartCollectionMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::optional<std::string> ruleJSON;
    bool found = false;
    Status st = h.db->Query(
        "SELECT rule_json FROM smart_collections WHERE id = ?",
        [&](const db::Row& r) {
            found = true;
            ruleJSON = r.optText(0);
            return false;
        },
        *id);
    if (!st) return internalError(w, "GetSmartCollectionMedia", st.error());
    if (!found) return w.error(404, "collection not found");
    auto rules = library::ParseSmartRules(ruleJSON.value_or(""));
    if (!rules) {
        // Stored before rules were checked on save: listing everything would
        // claim that every item matches.
        LOGF("GetSmartCollectionMedia: collection %lld lists nothing: invalid rule_json: %s",
             static_cast<long long>(*id), rules.error().message.c_str());
        return writeJSON(w, ordered_json::array());
    }
    library::RuleSQL sql = library::BuildRuleSQL(*rules);
    answerMedia(h, w, "GetSmartCollectionMedia", sql.condition, "date_created DESC, id DESC", std::move(sql.args),
                kCollectionLimit);
}

void GetBuiltinCollections(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    for (const auto& b : kBuiltins) {
        const int64_t count = builtinCount(*h.db, b);
        if (!b.alwaysListed && count <= 0) continue;
        ordered_json entry;
        entry["name"] = b.name;
        entry["icon"] = b.icon;
        entry["count"] = count;
        list.push_back(std::move(entry));
    }
    writeJSON(w, list);
}

void GetBuiltinCollectionMedia(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const std::string name = req.pathParam("name");
    for (const auto& b : kBuiltins) {
        if (b.name != name) continue;
        return answerMedia(h, w, "GetBuiltinCollectionMedia", std::string(b.condition), b.order, builtinArgs(b),
                           kCollectionLimit);
    }
    w.error(404, "unknown builtin collection");
}

void GetMemories(Handler& h, http::Request&, http::ResponseWriter& w) {
    answerMedia(h, w, "GetMemories", "strftime('%m-%d', date_created) = strftime('%m-%d', 'now')",
                "date_created ASC, id ASC", {}, std::nullopt);
}

}  // namespace mavlet::api
