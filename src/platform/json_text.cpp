#include "platform/json_text.h"

#include <array>
#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace mavlet::platform {

// Outside strings JSON has no <, > or &, so escaping them everywhere is safe.
// The runs between them are copied whole: long replies are mostly such runs.
void AppendHTMLSafeJSON(std::string& out, std::string_view jsonText) {
    size_t from = 0;
    while (from < jsonText.size()) {
        const size_t at = jsonText.find_first_of("<>&", from);
        if (at == std::string_view::npos) {
            out.append(jsonText.substr(from));
            return;
        }
        out.append(jsonText.substr(from, at - from));
        out += jsonText[at] == '<' ? "\\u003c" : jsonText[at] == '>' ? "\\u003e" : "\\u0026";
        from = at + 1;
    }
}

namespace {

// True when `s` is valid UTF-8 holding nothing that JSON escapes (control
// characters, quote, backslash): such text is copied as it is.
bool plainUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') return false;
            ++i;
            continue;
        }
        const size_t len = DecodeUTF8At(s, i).length;
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
    if (plainUTF8(text)) {
        out += '"';
        AppendHTMLSafeJSON(out, text);
        out += '"';
        return;
    }
    // Escapes and replacement of invalid bytes exactly as the JSON library does.
    AppendHTMLSafeJSON(out, nlohmann::ordered_json(std::string(text))
                                .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void AppendJSONInt(std::string& out, int64_t value) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

// The JSON library's number form, so both writers agree.
// The JSON library's number form (its own shortest round-trip digits, null
// for what JSON cannot hold), written without building a JSON value.
void AppendJSONNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> buf;
    const char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), static_cast<size_t>(end - buf.data()));
}

namespace {

std::string escapeHTML(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    AppendHTMLSafeJSON(out, text);
    return out;
}

}  // namespace

std::string DumpPlainJSON(const nlohmann::ordered_json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DumpJSON(const nlohmann::ordered_json& value, int indent) {
    return escapeHTML(DumpPlainJSON(value, indent));
}

std::string DumpJSON(const nlohmann::json& value, int indent) {
    return escapeHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace mavlet::platform
