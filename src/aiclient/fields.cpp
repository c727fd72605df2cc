/*
 * Typed reads of a JSON reply as a chain of calls sharing one status. The first mismatch sets that
 * status; from then on member() hands out nullptr, so later reads in the chain leave their targets
 * alone and the caller needs to check status() just once, at the end. Targets filled before the
 * mismatch keep their new values, so a decoder must drop its half-filled result when the status is
 * an error.
 */
#include "aiclient/aiclient.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text.h"

namespace mavlet::aiclient {

// Only a reference is kept, so the JSON object has to outlive this reader.
Fields::Fields(const nlohmann::json& object) : object_(object) {}

// A nullptr can mean an earlier failure as well as an absent or null member; the readers return at
// once in each case and need not tell them apart.
const nlohmann::json* Fields::member(const char* key) {
    if (!status_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

void Fields::fail(const char* key, const char* want) {
    if (status_) status_ = Error(strprintf("field %s: expected %s", key, want));
}

Fields& Fields::number(const char* key, double& out) {
    const auto* v = member(key);
    if (!v) return *this;
    if (!v->is_number()) {
        fail(key, "a number");
        return *this;
    }
    const double d = v->get<double>();
    if (!std::isfinite(d)) {
        fail(key, "a finite number");
        return *this;
    }
    out = d;
    return *this;
}

// Works on a copy that starts as the current target: a reply of 1.2 stores 1, and an absent member
// clamps the preset itself.
Fields& Fields::probability(const char* key, double& out) {
    double d = out;
    number(key, d);
    if (status_) out = std::clamp(d, 0.0, 1.0);
    return *this;
}

// Unlike probability, a value out of range is an error here, not clamped. The preset is checked
// too when the member is absent, so it must start at 0 or above.
Fields& Fields::nonNegative(const char* key, double& out) {
    double d = out;
    number(key, d);
    if (!status_) return *this;
    if (d < 0) {
        fail(key, "a number of at least 0");
        return *this;
    }
    out = d;
    return *this;
}

Fields& Fields::integer(const char* key, int64_t& out) {
    const auto* v = member(key);
    if (!v) return *this;
    // A number written as 3.0 is parsed as floating point and refused. The second test stops
    // unsigned values above 9223372036854775807, which would turn negative in int64_t.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        fail(key, "an integer");
        return *this;
    }
    out = v->get<int64_t>();
    return *this;
}

Fields& Fields::text(const char* key, std::string& out) {
    const auto* v = member(key);
    if (!v) return *this;
    if (!v->is_string()) {
        fail(key, "a text");
        return *this;
    }
    out = v->get<std::string>();
    return *this;
}

Fields& Fields::texts(const char* key, std::optional<std::vector<std::string>>& out) {
    const auto* v = member(key);
    if (!v) return *this;
    if (!v->is_array()) {
        fail(key, "an array of texts");
        return *this;
    }
    // Collected aside, so a bad element leaves the target untouched; an empty array still engages
    // it, unlike an absent member.
    std::vector<std::string> list;
    for (const auto& e : *v) {
        if (!e.is_null() && !e.is_string()) {
            fail(key, "an array of texts");
            return *this;
        }
        list.push_back(e.is_null() ? "" : e.get<std::string>());
    }
    out = std::move(list);
    return *this;
}

Fields& Fields::numberMap(const char* key, std::optional<std::map<std::string, double>>& out) {
    const auto* v = member(key);
    if (!v) return *this;
    if (!v->is_object()) {
        fail(key, "an object of numbers");
        return *this;
    }
    std::map<std::string, double> map;
    for (const auto& [name, e] : v->items()) {
        if (e.is_null()) {
            // A null entry keeps its name with the value 0: {"a": null, "b": 0.5} gives a = 0 and
            // b = 0.5.
            map[name] = 0;
            continue;
        }
        if (!e.is_number() || !std::isfinite(e.get<double>())) {
            fail(key, "an object of finite numbers");
            return *this;
        }
        map[name] = e.get<double>();
    }
    out = std::move(map);
    return *this;
}

Fields& Fields::objects(const char* key, bool& present, const std::function<Status(const nlohmann::json&)>& each) {
    const auto* v = member(key);
    if (!v) return *this;
    if (!v->is_array()) {
        fail(key, "an array");
        return *this;
    }
    // Set before the elements are looked at, so an empty array counts as present, and so does one
    // that fails further on.
    present = true;
    for (const auto& e : *v) {
        if (!e.is_object()) {
            fail(key, "an array of objects");
            return *this;
        }
        // Elements before a failing one have already been handed to the callback; their effects
        // stay.
        if (Status st = each(e); !st) {
            status_ = st.error().wrap(strprintf("field %s", key));
            return *this;
        }
    }
    return *this;
}

}  // namespace mavlet::aiclient
