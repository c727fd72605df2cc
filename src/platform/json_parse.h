// Parsing JSON text that comes from outside (request bodies above all).
// Nesting is capped: a text nested deeper than kMaxJSONDepth is refused as
// soon as the parser passes the cap, before anything deeper is built, so a
// deep body costs neither memory nor time in proportion to its depth.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace mavlet::platform {

// Arrays and objects inside one another: a top-level object is level 1.
inline constexpr int kMaxJSONDepth = 64;

// Why a text did not parse.
enum class JSONFault { Malformed, TooDeep };

// The depth of the arrays and objects a streaming parser is inside, for SAX
// handlers: enter() on each start, leave() on each end. enter() refuses the
// level past kMaxJSONDepth; the handler then stops the parse.
class JSONDepth {
public:
    [[nodiscard]] bool enter() {
        if (depth_ >= kMaxJSONDepth) {
            exceeded_ = true;
            return false;
        }
        ++depth_;
        return true;
    }
    void leave() { --depth_; }
    int depth() const { return depth_; }
    bool exceeded() const { return exceeded_; }
    JSONFault fault() const { return exceeded_ ? JSONFault::TooDeep : JSONFault::Malformed; }

private:
    int depth_ = 0;
    bool exceeded_ = false;
};

// A parsed value, or why there is none. Reads like an optional.
template <typename J>
class [[nodiscard]] ParsedJSON {
public:
    ParsedJSON(J value) : value_(std::move(value)) {}
    ParsedJSON(JSONFault fault) : fault_(fault) {}

    explicit operator bool() const { return value_.has_value(); }
    J& operator*() & { return *value_; }
    const J& operator*() const& { return *value_; }
    J* operator->() { return &*value_; }
    const J* operator->() const { return &*value_; }
    std::optional<J> take() && { return std::move(value_); }

    // No value because the text nested deeper than kMaxJSONDepth.
    bool tooDeep() const { return !value_ && fault_ == JSONFault::TooDeep; }

private:
    std::optional<J> value_;
    JSONFault fault_ = JSONFault::Malformed;
};

// One whole JSON value (surrounding white space allowed, nothing else).
ParsedJSON<nlohmann::json> ParseJSON(std::string_view text);
ParsedJSON<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);

}  // namespace mavlet::platform
