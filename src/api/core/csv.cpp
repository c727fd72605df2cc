/*
 * Quotes one field at a time; joining fields and ending rows is left to the caller.
 */
#include "api/core/csv.h"

namespace mavlet::api {

std::string csvEscape(std::string_view field) {
    const bool formula = !field.empty() && std::string_view("\t\r+-=@").find(field.front()) != std::string_view::npos;
    const bool special = field.find_first_of(",\"\n\r") != std::string_view::npos;
    if (!formula && !special) return std::string(field);
    std::string out = "\"";
    // Goes inside the double quotes: =A"1 becomes "'=A""1".
    if (formula) out += '\'';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace mavlet::api
