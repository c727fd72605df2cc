/*
 * Encodes JSON replies with a common set of headers, and reads ids and JSON bodies from requests.
 * Values pass through writeEncoded, which checks them before anything is sent, so an unencodable
 * one can still become a 500. On the way in, parseJSON yields a value and JSONFields copies its
 * members into the caller's variables, remembering any type error in ok_. Helpers that answer an
 * error themselves signal it through their return value, and the caller must then stop without
 * writing a second reply.
 */
#include "api/core/reply.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "applog/applog.h"
#include "db/db.h"
#include "platform/json_text.h"

namespace mavlet::api {
namespace {

// Walks arrays and objects recursively and stops at the first hit. JSON has no form for NaN or
// infinity, and only floating-point values can hold them, so other types pass at once. A template
// serves both the sorted and the ordered JSON type.
template <typename J>
bool nonFinite(const J& value) {
    switch (value.type()) {
        case nlohmann::detail::value_t::number_float:
            return !std::isfinite(value.template get<double>());
        case nlohmann::detail::value_t::array:
        case nlohmann::detail::value_t::object:
            for (const auto& item : value) {
                if (nonFinite(item)) return true;
            }
            return false;
        default:
            return false;
    }
}

void setJSONHeaders(http::ResponseWriter& w) {
    auto& h = w.headers();
    h.set("Content-Type", "application/json");
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Cache-Control", "no-store");
}

template <typename J>
void writeEncoded(http::ResponseWriter& w, int status, const J& value) {
    if (nonFinite(value)) {
        internalError(w, "writeJSON", "value holds a NaN or infinite number");
        return;
    }
    writeJSONText(w, status, platform::DumpJSON(value) + '\n');
}

// The library's is_number_integer is also true for unsigned values, so the two kinds are separated
// here. An unsigned value above the int64 maximum, such as 9223372036854775808, is refused instead
// of wrapping to a negative number. Floating-point values are refused even when whole, so 1.0 is
// not an integer.
std::optional<int64_t> asInt64(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return std::nullopt;
}

}  // namespace

void writeJSON(http::ResponseWriter& w, const ordered_json& value) { writeEncoded(w, 200, value); }
void writeJSON(http::ResponseWriter& w, const json& value) { writeEncoded(w, 200, value); }
void writeJSON(http::ResponseWriter& w, json::initializer_list_t value) { writeEncoded(w, 200, json(value)); }
void writeJSONStatus(http::ResponseWriter& w, int status, const ordered_json& value) { writeEncoded(w, status, value); }
void writeJSONStatus(http::ResponseWriter& w, int status, const json& value) { writeEncoded(w, status, value); }

void writeJSONText(http::ResponseWriter& w, int status, std::string_view text) {
    setJSONHeaders(w);
    w.write(status, text);
}

// The headers are set before the stream starts, because they precede the body on the wire and
// cannot be changed afterwards.
bool startJSONStream(http::ResponseWriter& w) {
    setJSONHeaders(w);
    return w.startStream(200);
}

void replyStatus(http::ResponseWriter& w, std::string_view status) { writeJSON(w, json{{"status", status}}); }

void replyCreated(http::ResponseWriter& w, int64_t id) { writeJSON(w, {{"id", id}, {"status", "created"}}); }

// Tag and cause are string views without a promised terminator, so the log line prints them by
// length.
void internalError(http::ResponseWriter& w, std::string_view tag, std::string_view cause) {
    LOGF("ERROR [%.*s]: %.*s", static_cast<int>(tag.size()), tag.data(), static_cast<int>(cause.size()), cause.data());
    w.error(500, R"({"error":"internal server error"})");
}

void internalError(http::ResponseWriter& w, std::string_view tag, const Error& err) {
    internalError(w, tag, std::string_view(err.message));
}

bool replyFileChanged(http::ResponseWriter& w, const Error& err) {
    if (err.code != ESTALE && err.code != EEXIST) return false;
    w.error(409, "file changed meanwhile, nothing was replaced");
    return true;
}

// from_chars takes a leading minus but no plus, so one plus is removed by hand. What remains may
// not begin with another sign: "+42" gives 42 and "-7" gives -7, while "+", "++5" and "+-5" are
// refused. Overflow shows up in ec, and trailing characters as in "12a" leave end short of the
// text's end.
std::optional<int64_t> parseID(std::string_view text) {
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> pathID(const http::Request& req, http::ResponseWriter& w, std::string_view name) {
    auto id = parseID(req.pathParam(name));
    if (!id) w.error(400, "invalid id");
    return id;
}

// The pointer leads into the caller's JSON object, which JSONFields holds by reference, so that
// object must outlive it.
const json* JSONFields::member(std::string_view name) const {
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
}

bool JSONFields::present(std::string_view name) const {
    const json* m = member(name);
    return m && !m->is_null();
}

// A wrong type sets ok_ to false and nothing here sets it back, yet later calls in a chain still
// run. Targets may therefore be partly filled after a failed decode, and ok() has to be checked
// before they are used.
JSONFields& JSONFields::get(std::string_view name, std::string& out) {
    const json* m = member(name);
    if (!m || m->is_null()) return *this;
    if (m->is_string())
        out = m->get<std::string>();
    else
        ok_ = false;
    return *this;
}

JSONFields& JSONFields::get(std::string_view name, int64_t& out) {
    const json* m = member(name);
    if (!m || m->is_null()) return *this;
    if (auto v = asInt64(*m))
        out = *v;
    else
        ok_ = false;
    return *this;
}

JSONFields& JSONFields::get(std::string_view name, int& out) {
    // Starting from the present value lets an absent or null member pass through unchanged. A
    // number outside the int range, such as 3000000000, fails the decode instead of being cut. If
    // an earlier member has already failed, the target is left alone.
    int64_t wide = out;
    get(name, wide);
    if (!ok_) return *this;
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        ok_ = false;
    else
        out = static_cast<int>(wide);
    return *this;
}

JSONFields& JSONFields::get(std::string_view name, double& out) {
    const json* m = member(name);
    if (!m || m->is_null()) return *this;
    // Integers are accepted too, so 3 reads as 3.0.
    if (m->is_number())
        out = m->get<double>();
    else
        ok_ = false;
    return *this;
}

JSONFields& JSONFields::get(std::string_view name, bool& out) {
    const json* m = member(name);
    if (!m || m->is_null()) return *this;
    if (m->is_boolean())
        out = m->get<bool>();
    else
        ok_ = false;
    return *this;
}

JSONFields& JSONFields::get(std::string_view name, std::vector<std::string>& out) {
    const json* m = member(name);
    if (!m || m->is_null()) return *this;
    if (!m->is_array()) {
        ok_ = false;
        return *this;
    }
    // Elements gather in a local list that replaces the target only when every one has been
    // accepted; a bad element leaves the target as it was.
    std::vector<std::string> items;
    for (const auto& item : *m) {
        if (item.is_null())
            items.emplace_back();
        else if (item.is_string())
            items.push_back(item.get<std::string>());
        else {
            ok_ = false;
            return *this;
        }
    }
    out = std::move(items);
    return *this;
}

JSONFields& JSONFields::get(std::string_view name, std::vector<int64_t>& out) {
    const json* m = member(name);
    if (!m || m->is_null()) return *this;
    if (!m->is_array()) {
        ok_ = false;
        return *this;
    }
    std::vector<int64_t> items;
    for (const auto& item : *m) {
        // A null element reads as 0, so [1, null, 3] gives 1, 0, 3; a text or a fraction fails the
        // decode.
        auto v = item.is_null() ? std::optional<int64_t>(0) : asInt64(item);
        if (!v) {
            ok_ = false;
            return *this;
        }
        items.push_back(*v);
    }
    out = std::move(items);
    return *this;
}

// Takes a value of any type and never touches ok_, so checking the type is left to the caller.
JSONFields& JSONFields::raw(std::string_view name, json& out) {
    if (const json* m = member(name)) out = *m;
    return *this;
}

platform::ParsedJSON<json> parseJSON(std::string_view body) { return platform::ParseJSON(body); }

std::optional<json> decodeJSONValue(const http::Request& req, http::ResponseWriter& w, std::string_view message) {
    auto value = parseJSON(req.body());
    // The nesting limit has its own text, which takes precedence over the caller's message.
    if (!value) w.error(400, value.tooDeep() ? kJSONTooDeep : message);
    return std::move(value).take();
}

bool hasNonFiniteNumber(const json& value) { return nonFinite(value); }
bool hasNonFiniteNumber(const ordered_json& value) { return nonFinite(value); }

// Asking isNull first keeps a NULL column, answered as null, apart from an empty text, answered as
// "".
ordered_json textOrNull(const db::Row& r, int col) {
    return r.isNull(col) ? ordered_json(nullptr) : ordered_json(r.text(col));
}

}  // namespace mavlet::api
