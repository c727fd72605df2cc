/*
 * Turns rules stored in the database into a rating, a capture date and tags for one media item.
 * ApplyFilenameRules matches patterns against the file name and hands each captured value to a
 * write on the media row or its tag list. ApplySmartTags reads the item's row back, derives a
 * calendar date and a width from it, and inserts the tag of each rule that holds. Since the smart
 * tags look at the stored row, a capture date written by a filename rule counts for them only if
 * the filename rules ran before. Failures end in the log, and callers get no result.
 */
#include "scanner/smarttags.h"

#include <array>
#include <charconv>
#include <optional>
#include <re2/re2.h>
#include <vector>

#include "applog/applog.h"
#include "db/writer.h"
#include "library/names.h"
#include "platform/text.h"
#include "scanner/text_fold.h"
#include "scanner/timeparse.h"

namespace mavlet::scanner {
namespace {

// The columns of one media row that smart rules look at. An empty optional means the value is
// unknown, and a rule that needs it then does not hold.
struct MediaFacts {
    std::optional<std::string> dateCreated;
    std::optional<double> duration;
    std::optional<std::string> resolution;
    std::optional<double> latitude;
    std::optional<double> longitude;
};

struct SmartRule {
    int64_t id = 0;
    std::string type;
    std::string value;
    int64_t tagId = 0;
};

// Accepts the text only when the whole of it is a number: "+5" gives 5, while "", "5a" and values
// beyond 64 bits give nullopt. The plus sign is removed first because from_chars does not take
// one.
std::optional<int64_t> parseDecimalInt(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Width before the first "x" of the resolution text; 0 when unknown.
int64_t widthOf(const std::optional<std::string>& resolution) {
    if (!resolution) return 0;
    auto x = resolution->find('x');
    if (x == std::string::npos) return 0;
    // "1920x1080" gives 1920. A part before the "x" that is not a plain number falls back to 0,
    // which resolutionClassHolds treats as unknown.
    return parseDecimalInt(std::string_view(*resolution).substr(0, x)).value_or(0);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return foldEqual(a, b); }

// The classes meet without gap or overlap: 59.9 is "Kurz", 60 and 600 are both "Mittel", 600.1 is
// "Lang". A duration of 0 or less falls in no class, and the class names are compared exactly,
// including case.
bool durationClassHolds(const std::optional<double>& duration, const std::string& value) {
    if (!duration) return false;
    const double d = *duration;
    if (value == "Kurz") return d > 0 && d < 60;
    if (value == "Mittel") return d >= 60 && d <= 600;
    if (value == "Lang") return d > 600;
    return false;
}

// Classes go by width alone, with the lower bound included: 1279 is "SD", 1280 is "720p", 1920 is
// "1080p" and 3840 or more is "4K". The first check keeps an unknown width of 0 from counting as
// "SD".
bool resolutionClassHolds(int64_t width, const std::string& value) {
    if (width < 1) return false;
    if (value == "SD") return width < 1280;
    if (value == "720p") return width >= 1280 && width < 1920;
    if (value == "1080p") return width >= 1920 && width < 3840;
    if (value == "4K") return width >= 3840;
    return false;
}

bool weekdayHolds(const CalendarTime& date, const std::string& value) {
    const int wd = weekdayOf(date);
    // weekdayOf counts from Sunday as 0, so 0 and 6 are Sunday and Saturday.
    const bool weekend = wd == 0 || wd == 6;
    if (equalsIgnoreCase(value, "Wochenende")) return weekend;
    if (equalsIgnoreCase(value, "Wochentag")) return !weekend;
    return false;
}

// Decides one rule from values the caller has worked out once for all rules. Rules on dates fail
// when date is empty, and an unknown rule type never holds, so such a row in the table has no
// effect.
bool ruleHolds(const SmartRule& rule, const MediaFacts& m, const std::optional<CalendarTime>& date, int64_t width) {
    if (rule.type == "date_year") return date && std::to_string(date->year) == rule.value;
    if (rule.type == "date_month") return date && foldEqual(germanMonthName(date->month), rule.value);
    if (rule.type == "date_weekday") return date && weekdayHolds(*date, rule.value);
    // Latitude 0 together with longitude 0 counts as no position; a single 0, on the equator or
    // the prime meridian, is accepted. The rule's value plays no part here.
    if (rule.type == "location") return m.latitude && m.longitude && !(*m.latitude == 0 && *m.longitude == 0);
    if (rule.type == "duration_range") return durationClassHolds(m.duration, rule.value);
    if (rule.type == "resolution") return resolutionClassHolds(width, rule.value);
    return false;
}

Result<MediaFacts> loadFacts(db::Connection& conn, int64_t mediaId) {
    std::optional<MediaFacts> facts;
    Status st = conn.Query(
        "SELECT date_created, duration_seconds, resolution, latitude, longitude FROM media WHERE id = ?",
        [&](const db::Row& r) {
            facts = MediaFacts{r.optText(0), r.optReal(1), r.optText(2), r.optReal(3), r.optReal(4)};
            return false;
        },
        mediaId);
    if (!st) return st.error();
    // The callback did not run, so no row has this id; this becomes an error, and the caller stops
    // before it inserts tags for an item that does not exist.
    if (!facts) return Error("no such media row");
    return *facts;
}

Result<std::vector<SmartRule>> loadSmartRules(db::Connection& conn) {
    std::vector<SmartRule> rules;
    Status st =
        conn.Query("SELECT id, rule_type, rule_value, tag_id FROM smart_tags WHERE active = 1", [&](const db::Row& r) {
            // A rule without a tag cannot give one.
            if (r.isNull(3)) return;
            rules.push_back({r.int64(0), r.text(1), r.text(2), r.int64(3)});
        });
    if (!st) return st.error();
    return rules;
}

// target is either "rating", "date_created" or, for other texts, the name of the tag to give.
struct FilenameRule {
    std::string pattern;
    std::string target;
};

// The first capturing group when the pattern has one, else the whole match;
// nullopt when the pattern does not match.
std::optional<std::string> matchValue(const re2::RE2& re, const std::string& text) {
    const int groups = re.NumberOfCapturingGroups();
    // Asks RE2 for the whole match and at most one group, however many the pattern has. Slot 0 is
    // the whole match and slot 1 the first group.
    std::vector<re2::StringPiece> sub(static_cast<size_t>(std::min(groups, 1)) + 1);
    // Unanchored, so the pattern may match anywhere in the name: _r(\d) finds "4" in
    // "beach_r4.jpg".
    if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size()))) {
        return std::nullopt;
    }
    const re2::StringPiece& v = groups >= 1 ? sub[1] : sub[0];
    // An optional group that took no part in the match has a null data pointer; it is returned as
    // empty text, which still counts as a match.
    return v.data() ? std::string(v.data(), v.size()) : std::string();
}

// The import goes on past a rule it could not apply, and logs it.
void applyFilenameRule(db::Connection& conn, int64_t mediaId, const FilenameRule& rule, const std::string& value) {
    // Starts as a success, so a branch that writes nothing, such as a rating outside 0 to 5 or one
    // that is not a number, passes the check at the end without a log line.
    Result<db::ExecResult> applied = db::ExecResult{};
    if (rule.target == "rating") {
        auto rating = parseDecimalInt(value);
        if (rating && *rating >= 0 && *rating <= 5) {
            applied =
                conn.Exec("UPDATE media SET rating = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?",
                          *rating, mediaId);
        }
    } else if (rule.target == "date_created") {
        // The captured text is stored as it stands. Whether it can be read as a date shows only
        // when ApplySmartTags parses the column.
        applied = conn.Exec(
            "UPDATE media SET date_created = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?", value,
            mediaId);
    } else {
        // For a tag rule only the fact of the match matters; the captured value is not used. An id
        // of 0 means the tag could not be had, which findOrCreateTag has already logged.
        const int64_t tagId = findOrCreateTag(conn, rule.target);
        if (tagId > 0)
            applied = conn.Exec("INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)", mediaId, tagId);
    }
    if (!applied) {
        LOGF("FilenameRules: rule %s not applied to media %lld: %s", quoteText(rule.pattern).c_str(),
             static_cast<long long>(mediaId), applied.error().message.c_str());
    }
}

}  // namespace

std::string germanMonthName(int month) {
    static const std::array<const char*, 12> names = {"Januar",    "Februar", "März",     "April",
                                                      "Mai",       "Juni",    "Juli",     "August",
                                                      "September", "Oktober", "November", "Dezember"};
    // Guards the array index below, as month 3 reads names[2]. Dates from parseCaptureDate have a
    // month from 1 to 12, so ruleHolds does not get the empty name.
    if (month < 1 || month > 12) return "";
    return names[static_cast<size_t>(month - 1)];
}

// Runs the connection overload inside one write transaction. That overload logs its own failures
// and returns nothing, so the lambda reports success regardless and the tags that did go in are
// committed; the log line here covers a failure of the transaction itself.
void ApplySmartTags(db::Database& db, int64_t mediaId) {
    Status st = db.Writer().WriteTx([&](db::Connection& conn) {
        ApplySmartTags(conn, mediaId);
        return OkStatus();
    });
    if (!st) LOGF("SmartTags: cannot load media %lld: %s", static_cast<long long>(mediaId), st.error().message.c_str());
}

void ApplySmartTags(db::Connection& conn, int64_t mediaId) {
    auto facts = loadFacts(conn, mediaId);
    if (!facts) {
        LOGF("SmartTags: cannot load media %lld: %s", static_cast<long long>(mediaId), facts.error().message.c_str());
        return;
    }
    std::optional<CalendarTime> date;
    // A date that is missing, empty or unreadable leaves date unset. Only the date rules are lost
    // by that; position, duration and resolution rules are still tested.
    if (facts->dateCreated && !facts->dateCreated->empty()) date = parseCaptureDate(*facts->dateCreated);
    const int64_t width = widthOf(facts->resolution);

    auto rules = loadSmartRules(conn);
    if (!rules) {
        LOGF("SmartTags: query error: %s", rules.error().message.c_str());
        return;
    }
    for (const SmartRule& rule : *rules) {
        if (!ruleHolds(rule, *facts, date, width)) continue;
        // OR IGNORE makes a uniqueness conflict a silent no-op, so it is no error when two rules
        // lead to the same tag or the scan meets an item that has it. A failed insert is logged
        // and the loop goes on.
        auto ins = conn.Exec("INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)", mediaId, rule.tagId);
        if (!ins) {
            LOGF("SmartTags: failed to apply tag %lld to media %lld: %s", static_cast<long long>(rule.tagId),
                 static_cast<long long>(mediaId), ins.error().message.c_str());
        }
    }
}

void ApplyFilenameRules(db::Database& db, int64_t mediaId, const std::string& fileName) {
    Status st = db.Writer().WriteTx([&](db::Connection& conn) {
        ApplyFilenameRules(conn, mediaId, fileName);
        return OkStatus();
    });
    if (!st) LOGF("FilenameRules: query error: %s", st.error().message.c_str());
}

// Reads the rules into a vector first, so the query is finished before the loop writes on the same
// connection. Matching does not stop at the first hit: each rule that matches is applied in turn.
void ApplyFilenameRules(db::Connection& conn, int64_t mediaId, const std::string& fileName) {
    std::vector<FilenameRule> rules;
    Status st = conn.Query("SELECT pattern, target_field FROM filename_rules WHERE active = 1 ORDER BY priority DESC",
                           [&](const db::Row& r) {
                               rules.push_back({r.text(0), r.text(1)});
                           });
    if (!st) {
        LOGF("FilenameRules: query error: %s", st.error().message.c_str());
        return;
    }
    for (const FilenameRule& rule : rules) {
        auto re = compilePattern(rule.pattern);
        if (!re) {
            LOGF("FilenameRules: invalid pattern %s: %s", quoteText(rule.pattern).c_str(), re.error().message.c_str());
            // One pattern that does not compile must not keep the remaining rules from running.
            continue;
        }
        if (auto value = matchValue(**re, fileName)) applyFilenameRule(conn, mediaId, rule, *value);
    }
}

int64_t findOrCreateTag(db::Connection& conn, const std::string& name) {
    auto tag = library::FindOrCreateTag(conn, name, library::NameMatch::Exact, std::nullopt,
                                        library::LookupFailure::CountsAsNotFound);
    if (!tag) {
        LOGF("FilenameRules: cannot create tag %s: %s", quoteText(name).c_str(), tag.error().message.c_str());
        // Callers test for an id above 0, so 0 stands for failure and must not be written as a tag
        // id.
        return 0;
    }
    return *tag;
}

Result<std::shared_ptr<const re2::RE2>> compilePattern(const std::string& pattern) {
    re2::RE2::Options opts;
    // Keeps RE2 from writing to its own log; the message reaches the caller through the returned
    // error instead.
    opts.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(pattern, opts);
    if (!re->ok()) return Error(re->error());
    return std::shared_ptr<const re2::RE2>(re);
}

}  // namespace mavlet::scanner
