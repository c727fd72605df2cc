// JSON text as the system writes it: HTML-sensitive characters escaped
// (<, >, & as \u003c, \u003e, \u0026) and invalid UTF-8 replaced, never thrown on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mavlet::platform {

// indent < 0: compact; otherwise pretty-printed with that many spaces per level.
std::string DumpJSON(const nlohmann::ordered_json& value, int indent = -1);
std::string DumpJSON(const nlohmann::json& value, int indent = -1);
// The same text without the HTML escapes, for JSON that is read as text
// rather than served (a printed document).
std::string DumpPlainJSON(const nlohmann::ordered_json& value, int indent = -1);

// Appends JSON text with <, > and & escaped the way DumpJSON writes them, for
// writers that build JSON text piece by piece.
void AppendHTMLSafeJSON(std::string& out, std::string_view jsonText);

// JSON values appended exactly as DumpJSON writes them, for writers that
// build JSON text piece by piece: a text (escaped, invalid UTF-8 replaced),
// an integer, a number.
void AppendJSONString(std::string& out, std::string_view text);
void AppendJSONInt(std::string& out, int64_t value);
void AppendJSONNumber(std::string& out, double value);

// An optional value as a JSON field: the value, or null when there is none.
template <typename T>
nlohmann::ordered_json orNull(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace mavlet::platform
