#include "platform/json_text.h"

#include <charconv>

#include "platform/utf8.h"

namespace mavlet::platform {

// Outside strings JSON has no <, > or &, so escaping them everywhere is safe.
void AppendHTMLSafeJSON(std::string& out, std::string_view jsonText) {
    for (char c : jsonText) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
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
void AppendJSONNumber(std::string& out, double value) { out += nlohmann::ordered_json(value).dump(); }

namespace {

std::string escapeHTML(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    AppendHTMLSafeJSON(out, text);
    return out;
}

}  // namespace

std::string DumpJSON(const nlohmann::ordered_json& value, int indent) {
    return escapeHTML(value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string DumpJSON(const nlohmann::json& value, int indent) {
    return escapeHTML(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace mavlet::platform
