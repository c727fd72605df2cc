/*
 * Stores header fields as name and value pairs in one vector and answers lookups by a linear scan
 * that ignores ASCII case. Adding sanitizes both strings and appends them, so repeated fields stay
 * separate entries in arrival order. Setting is a removal followed by an addition.
 */
#include "http/headers.h"

#include <algorithm>

namespace mavlet::http {

namespace {

// Changes A to Z only and ignores the locale; other bytes have to match exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string sanitized(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string Headers::get(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (equalsIgnoreCase(key, name)) return value;
    }
    return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : fields_) {
        if (equalsIgnoreCase(key, name)) out.push_back(value);
    }
    return out;
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

// The removal must come first, or add would leave duplicates. A replaced field moves to the end of
// the list.
void Headers::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(sanitized(name), sanitized(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

}  // namespace mavlet::http
