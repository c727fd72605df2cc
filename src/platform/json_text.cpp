#include "platform/json_text.h"

namespace mavlet::platform {

// Outside strings JSON has no <, > or &, so escaping them everywhere is safe.
void AppendHTMLSafeJSON(std::string& out, std::string_view jsonText) {
    for (char c : jsonText) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
}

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
