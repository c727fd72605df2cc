#include <algorithm>
#include <array>

#include "diagnostics/diagnostics.h"

namespace mavlet::diagnostics {
namespace {

constexpr std::array<std::string_view, 6> kPlaceholders = {"<media>", "<data>", "<app>", "<home>", "<path>", "<name>"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Characters that separate words (besides white space).
bool isWordBreak(char c) {
    return isSpace(c) || std::string_view("\"()[]{},;:<>=/|").find(c) != std::string_view::npos;
}
// Trimmed from both ends of a word: quotes and sentence marks.
bool isWordEdge(char c) { return std::string_view("'.!?`").find(c) != std::string_view::npos; }

// A "/" that starts an absolute path: at the line start or after a blank,
// quote, bracket or "=", and followed by a name (not a blank or a second "/").
bool startsPath(std::string_view line, size_t i) {
    if (line[i] != '/' || i + 1 >= line.size() || isSpace(line[i + 1]) || line[i + 1] == '/') return false;
    return i == 0 || std::string_view(" \t\"'([{=,").find(line[i - 1]) != std::string_view::npos;
}

// Where a path that starts at `i` ends: the next ": ", quote or the line end
// (a ":" that ends the line counts as ": ").
size_t pathEnd(std::string_view line, size_t i) {
    size_t end = line.size();
    end = std::min(end, line.find(": ", i));
    end = std::min(end, line.find_first_of("\"'", i));
    if (end == line.size() && !line.empty() && line.back() == ':') end = line.size() - 1;
    return end;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

size_t codePoints(std::string_view s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string stripSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

struct Word {
    size_t begin, end;  // in the line
    bool afterBarrier;  // a placeholder stands between this word and the one before
};

// The words of a text; placeholders are no words and break runs.
std::vector<Word> wordsOf(std::string_view text) {
    std::vector<Word> out;
    bool barrier = false;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<') {
            auto it = std::find_if(kPlaceholders.begin(), kPlaceholders.end(),
                                   [&](std::string_view p) { return text.substr(i, p.size()) == p; });
            if (it != kPlaceholders.end()) {
                i += it->size();
                barrier = true;
                continue;
            }
        }
        if (isWordBreak(text[i])) {
            ++i;
            continue;
        }
        size_t begin = i;
        while (i < text.size() && !isWordBreak(text[i])) ++i;
        size_t end = i;
        while (begin < end && isWordEdge(text[begin])) ++begin;
        while (end > begin && isWordEdge(text[end - 1])) --end;
        if (begin == end) continue;
        out.push_back({begin, end, barrier});
        barrier = false;
    }
    return out;
}

std::string keyOf(std::string_view text, const std::vector<Word>& words, size_t first, size_t count) {
    std::string key;
    for (size_t k = first; k < first + count; ++k) {
        if (!key.empty()) key += ' ';
        key += lower(text.substr(words[k].begin, words[k].end - words[k].begin));
    }
    return key;
}

}  // namespace

LogMasker::LogMasker(const KnownFolders& known) {
    auto add = [&](const std::string& path, const char* word) {
        std::string clean = stripSlashes(path);
        // Only absolute folders below the root: "/" itself would mask everything.
        if (clean.size() > 1 && clean.front() == '/') folders_.push_back({clean, word});
    };
    for (const auto& root : known.media) add(root, "<media>");
    add(known.data, "<data>");
    add(known.app, "<app>");
    add(known.home, "<home>");
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const Folder& a, const Folder& b) { return a.path.size() > b.path.size(); });
}

void LogMasker::addKey(const std::string& name) {
    if (codePoints(name) < 3) return;
    const auto words = wordsOf(name);
    if (words.empty()) return;
    names_.insert(keyOf(name, words, 0, words.size()));
    longestName_ = std::max(longestName_, words.size());
}

void LogMasker::AddName(std::string_view name) {
    std::string text(name);
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    text.erase(0, std::min(text.size(), text.find_first_not_of(" \t")));
    addKey(text);
    if (auto dot = text.rfind('.'); dot != std::string::npos && dot > 0) addKey(text.substr(0, dot));
}

std::string LogMasker::Mask(std::string_view line) const { return maskNames(maskPaths(line)); }

std::string LogMasker::maskPath(std::string_view path) const {
    for (const auto& folder : folders_) {
        if (path.substr(0, folder.path.size()) != folder.path) continue;
        if (path.size() == folder.path.size()) return folder.word;
        if (path[folder.path.size()] != '/') continue;
        return folder.word + (path.size() == folder.path.size() + 1 ? "/" : "/<path>");
    }
    return "<path>";
}

std::string LogMasker::maskPaths(std::string_view line) const {
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        bool path = startsPath(line, i);
        // A known folder is masked wherever it stands (inside a URL, say).
        for (size_t f = 0; !path && line[i] == '/' && f < folders_.size(); ++f) {
            const std::string& p = folders_[f].path;
            if (line.substr(i, p.size()) != p) continue;
            const size_t next = i + p.size();
            path = next == line.size() || isWordBreak(line[next]) || line[next] == '\'';
        }
        if (!path) {
            out += line[i++];
            continue;
        }
        const size_t end = pathEnd(line, i);
        out += maskPath(line.substr(i, end - i));
        i = end;
    }
    return out;
}

std::string LogMasker::maskNames(std::string_view text) const {
    if (names_.empty()) return std::string(text);
    const auto words = wordsOf(text);
    std::string out;
    size_t copied = 0;  // text before this offset is in `out`
    size_t k = 0;
    while (k < words.size()) {
        // The longest run of words from k (not crossing a placeholder) that is a name.
        size_t run = 0;
        size_t limit = 1;
        while (limit < longestName_ && k + limit < words.size() && !words[k + limit].afterBarrier) ++limit;
        for (size_t len = std::min(limit, words.size() - k); len > 0; --len) {
            if (names_.count(keyOf(text, words, k, len))) {
                run = len;
                break;
            }
        }
        if (run == 0) {
            ++k;
            continue;
        }
        out.append(text.substr(copied, words[k].begin - copied));
        out += "<name>";
        copied = words[k + run - 1].end;
        k += run;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace mavlet::diagnostics
