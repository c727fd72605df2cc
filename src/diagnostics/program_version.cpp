/*
 * Picks a version from the first line of a program's output: the third word if it holds a digit,
 * else the first word starting with one, else a fixed text.
 */
#include <cctype>

#include "diagnostics/diagnostics.h"

namespace mavlet::diagnostics {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ProgramVersion(std::string_view output) {
    const auto words = fields(output.substr(0, output.find('\n')));
    // "tool version n6.1" gives "n6.1", although that word starts with a letter.
    if (words.size() >= 3 && words[2].find_first_of("0123456789") != std::string_view::npos) {
        return std::string(words[2]);
    }
    for (auto word : words) {
        // front() needs a non-empty word, which fields() guarantees.
        if (isDigit(word.front())) return std::string(word);
    }
    return "vorhanden";
}

}  // namespace mavlet::diagnostics
