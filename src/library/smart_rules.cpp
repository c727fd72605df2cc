#include "library/smart_rules.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "platform/json_parse.h"
#include "platform/text.h"

namespace mavlet::library {
namespace {

using nlohmann::json;

// One member of a rule as text: a text as it is, a number as its JSON text.
Status readMember(const json& rule, const char* name, std::string& out) {
    auto it = rule.find(name);
    if (it == rule.end() || it->is_null()) return OkStatus();
    if (it->is_string()) {
        out = it->get<std::string>();
    } else if (it->is_number()) {
        out = it->dump();
    } else {
        return Error(strprintf("\"%s\" is neither a text nor a number", name));
    }
    return OkStatus();
}

// The media columns a rule may compare; the only names that reach the SQL.
constexpr std::string_view kRuleColumns[] = {
    "rating",     "duration_seconds", "file_size",     "favorite", "organized",     "media_type", "color_label",
    "play_count", "date_created",     "display_title", "notes",    "original_name", "language",
};

// Counting sub-queries and the import age, compared with a symbol.
struct CountField {
    std::string_view field;
    std::string_view expression;
    bool counts;  // a count: is_empty means none, is_not_empty at least one
};
constexpr CountField kCountFields[] = {
    {"tag_count", "(SELECT COUNT(*) FROM media_tags WHERE media_id = media.id)", true},
    {"person_count", "(SELECT COUNT(*) FROM media_persons WHERE media_id = media.id)", true},
    {"added_days", "julianday('now') - julianday(created_at)", false},
};

// The comparison symbol of a count or age rule; "=" for anything unlisted.
std::string_view comparisonSymbol(std::string_view op) {
    if (op == "<" || op == "less_than") return "<";
    if (op == ">" || op == "greater_than") return ">";
    if (op == "!=" || op == "not_equals") return "!=";
    if (op == "<=") return "<=";
    if (op == ">=") return ">=";
    return "=";
}

// A decimal integer or real number, as count and age rules compare it.
std::optional<RuleValue> numberValue(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    int64_t whole = 0;
    auto [end, ec] = std::from_chars(first, last, whole);
    if (ec == std::errc() && end == last) return RuleValue(whole);
    double real = 0;
    auto [rend, rec] = std::from_chars(first, last, real, std::chars_format::general);
    if (rec == std::errc() && rend == last && std::isfinite(real)) return RuleValue(real);
    return std::nullopt;
}

// The comparison of a column operator, by its word or its symbol; empty for
// an operator that is not one.
std::string_view columnComparison(std::string_view op) {
    const std::pair<std::string_view, std::string_view> comparisons[] = {
        {"equals", " = ?"}, {"=", " = ?"},   {"not_equals", " != ?"},  {"!=", " != ?"}, {"less_than", " < ?"},
        {"<", " < ?"},      {"<=", " <= ?"}, {"greater_than", " > ?"}, {">", " > ?"},   {">=", " >= ?"},
    };
    for (const auto& [name, tail] : comparisons) {
        if (op == name) return tail;
    }
    return {};
}

// The condition of one allowed column; false when the operator is not one of
// the column operators.
bool columnCondition(std::string_view column, const SmartRule& rule, RuleSQL& out) {
    const std::string c(column);
    if (auto tail = columnComparison(rule.Operator); !tail.empty()) {
        out.condition = c + std::string(tail);
        out.args.emplace_back(rule.Value);
        return true;
    }
    if (rule.Operator == "contains") {
        out.condition = c + " LIKE ?";
        out.args.emplace_back("%" + rule.Value + "%");
        return true;
    }
    if (rule.Operator == "is_empty") {
        out.condition = "(" + c + " IS NULL OR " + c + " = '')";
        return true;
    }
    if (rule.Operator == "is_not_empty") {
        out.condition = "(" + c + " IS NOT NULL AND " + c + " != '')";
        return true;
    }
    return false;
}

// A count or age rule; nullopt (logged) when its value is not a number.
std::optional<RuleSQL> countCondition(const CountField& count, const SmartRule& rule) {
    RuleSQL out;
    const std::string expression(count.expression);
    if (count.counts && (rule.Operator == "is_empty" || rule.Operator == "is_not_empty")) {
        out.condition = expression + (rule.Operator == "is_empty" ? " = 0" : " > 0");
        return out;
    }
    auto number = numberValue(rule.Value);
    if (!number) {
        LOGF("buildRuleSQL: rule %s ignored: value %s is not a number", rule.Field.c_str(), rule.Value.c_str());
        return std::nullopt;
    }
    out.condition = expression + " " + std::string(comparisonSymbol(rule.Operator)) + " ?";
    out.args.push_back(*number);
    return out;
}

// The condition of one rule; nullopt (logged) when the rule is left out.
std::optional<RuleSQL> ruleCondition(const SmartRule& rule) {
    RuleSQL out;
    if (rule.Field == "has_tags" || rule.Field == "has_persons") {
        const std::string value = toLower(rule.Value);
        const bool yes = value == "true" || value == "1";
        const char* table = rule.Field == "has_tags" ? "media_tags" : "media_persons";
        out.condition = strprintf("%sEXISTS (SELECT 1 FROM %s WHERE media_id = media.id)", yes ? "" : "NOT ", table);
        return out;
    }
    for (const auto& count : kCountFields) {
        if (rule.Field == count.field) return countCondition(count, rule);
    }
    if (rule.Field == "date_range_start") {
        out.condition = "date_created >= ?";
        out.args.emplace_back(rule.Value);
        return out;
    }
    if (rule.Field == "date_range_end") {
        // Compared on as many characters as the value has, so the end day
        // "2023-05-14" holds the items taken during that day.
        out.condition = "substr(date_created, 1, length(?)) <= ?";
        out.args.emplace_back(rule.Value);
        out.args.emplace_back(rule.Value);
        return out;
    }
    for (auto column : kRuleColumns) {
        if (rule.Field != column) continue;
        if (columnCondition(column, rule, out)) return out;
        LOGF("buildRuleSQL: rule %s ignored: unknown operator %s", rule.Field.c_str(), rule.Operator.c_str());
        return std::nullopt;
    }
    LOGF("buildRuleSQL: rule ignored: unknown field %s", rule.Field.c_str());
    return std::nullopt;
}

}  // namespace

Result<std::vector<SmartRule>> ParseSmartRules(std::string_view ruleJSON) {
    std::vector<SmartRule> rules;
    if (ruleJSON.empty() || ruleJSON == "[]" || ruleJSON == "null") return rules;
    const auto parsed = platform::ParseJSON(ruleJSON);
    if (!parsed) return Error(parsed.tooDeep() ? "nested too deeply" : "not JSON");
    const json& value = *parsed;
    if (value.is_null()) return rules;
    if (!value.is_array()) return Error("not a list of rules");
    for (size_t i = 0; i < value.size(); ++i) {
        const json& entry = value[i];
        const std::string where = strprintf("rule %zu", i + 1);
        if (!entry.is_object()) return Error(where + " is not an object");
        SmartRule rule;
        for (auto [name, out] : {std::pair{"field", &rule.Field}, std::pair{"operator", &rule.Operator},
                                 std::pair{"value", &rule.Value}}) {
            if (Status st = readMember(entry, name, *out); !st) return st.error().wrap(where);
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

RuleSQL BuildRuleSQL(const std::vector<SmartRule>& rules) {
    RuleSQL out;
    for (const auto& rule : rules) {
        auto one = ruleCondition(rule);
        if (!one) continue;
        if (!out.condition.empty()) out.condition += " AND ";
        out.condition += one->condition;
        for (auto& a : one->args) out.args.push_back(std::move(a));
    }
    return out;
}

}  // namespace mavlet::library
