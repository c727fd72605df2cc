// The rules of a smart collection: rule_json, a JSON array of
// {field, operator, value} objects that must all hold, read into a condition
// on the media row. Only fixed column names and operator symbols enter the
// condition's text; every value is bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace mavlet::library {

struct SmartRule {
    std::string Field;
    std::string Operator;
    std::string Value;
};

// The rule list of rule_json. An empty text, "[]" and "null" hold no rule.
// Each member must be a text or a number (a number reads as its JSON text:
// 3 as "3"); an absent or null member reads as "". Anything else is an error
// whose message says why, e.g. "rule 2: \"value\" is neither a text nor a
// number".
Result<std::vector<SmartRule>> ParseSmartRules(std::string_view ruleJSON);

// A value bound to a rule condition.
using RuleValue = std::variant<int64_t, double, std::string>;

// The SQL condition of a rule list and its bound values; an empty condition
// means no restriction.
struct RuleSQL {
    std::string condition;
    std::vector<RuleValue> args;
};

// The condition of every rule, joined with AND in rule order. A rule with an
// unknown field or operator, or a count or age rule whose value is not a
// number, is left out (and logged).
RuleSQL BuildRuleSQL(const std::vector<SmartRule>& rules);

}  // namespace mavlet::library
