#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "diagnostics/diagnostics.h"
#include "diagnostics/own_words.h"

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

// The line start, or the place after a blank, quote, bracket, "=" or ",".
bool atWordStart(std::string_view line, size_t i) {
    return i == 0 || std::string_view(" \t\"'([{=,").find(line[i - 1]) != std::string_view::npos;
}

// A "/" that starts an absolute path: at a word start and followed by a name
// (not a blank or a second "/").
bool startsPath(std::string_view line, size_t i) {
    if (line[i] != '/' || i + 1 >= line.size() || isSpace(line[i + 1]) || line[i + 1] == '/') return false;
    return atWordStart(line, i);
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSlash(char c) { return c == '/' || c == '\\'; }

// Where a word that starts at `i` ends: a blank, quote, bracket or "=".
size_t wordEnd(std::string_view text, size_t i) {
    const size_t end = text.find_first_of(" \t\r\n\v\f\"'()[]{},;<>|=", i);
    return end == std::string_view::npos ? text.size() : end;
}

// The length of a URL scheme with its "://" at `i` ("https://": 8), or 0.
size_t schemeLength(std::string_view line, size_t i) {
    if (i >= line.size() || !isLetter(line[i])) return 0;
    size_t k = i + 1;
    while (k < line.size() &&
           (isLetter(line[k]) || isDigit(line[k]) || line[k] == '+' || line[k] == '-' || line[k] == '.')) {
        ++k;
    }
    return line.substr(k, 3) == "://" ? k + 3 - i : 0;
}

// "C:\..." or "C:/...": a path on a drive.
bool startsDrivePath(std::string_view line, size_t i) {
    return i + 2 < line.size() && isLetter(line[i]) && line[i + 1] == ':' && isSlash(line[i + 2]) &&
           atWordStart(line, i);
}

// "\\server\share...": a network path.
bool startsShare(std::string_view line, size_t i) {
    return line.substr(i, 2) == "\\\\" && i + 2 < line.size() && !isSpace(line[i + 2]) && atWordStart(line, i);
}

std::string lower(std::string_view s);

// The words with a "/" in the system's own error texts ("input/output" of
// "Input/output error"), which follow a path in a log line and name none.
const std::set<std::string, std::less<>>& errorTextWords() {
    static const std::set<std::string, std::less<>> words = [] {
        std::set<std::string, std::less<>> out;
        for (int code = 1; code < 256; ++code) {
            const std::string text = lower(std::strerror(code));
            size_t i = 0;
            while (i < text.size()) {
                const size_t end = std::min(text.find(' ', i), text.size());
                const std::string_view word = std::string_view(text).substr(i, end - i);
                if (word.find('/') != std::string_view::npos) out.emplace(word);
                i = end + 1;
            }
        }
        return out;
    }();
    return words;
}

// A word that names a file or folder relative to somewhere: a separator
// between two names, and a letter in it. Counts ("31/125"), dates, words of
// single letters ("I/O", "N/A") and the words of error texts are none.
bool isRelativePath(std::string_view word) {
    if (errorTextWords().count(lower(word))) return false;
    bool separated = false, letter = false, longSegment = false;
    size_t segment = 0;
    for (size_t k = 0; k < word.size(); ++k) {
        const char c = word[k];
        if (isSlash(c)) {
            separated = separated || (k > 0 && k + 1 < word.size() && !isSlash(word[k + 1]));
            segment = 0;
            continue;
        }
        letter = letter || isLetter(c) || static_cast<unsigned char>(c) >= 0x80;
        longSegment = longSegment || ++segment > 1;
    }
    return separated && letter && longSegment;
}

// A file name with its extension ("clip.mp4", "IMG_0001.JPG"): a name, a
// dot and one to five letters or digits with a letter among them. Numbers
// ("0.75", "2.5s", "3.0.18") are none.
bool isFileName(std::string_view word) {
    const size_t dot = word.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || word[dot - 1] == '.') return false;
    const std::string_view ext = word.substr(dot + 1), base = word.substr(0, dot);
    if (ext.empty() || ext.size() > 5) return false;
    if (!std::all_of(ext.begin(), ext.end(), [](char c) { return isLetter(c) || isDigit(c); })) return false;
    if (std::none_of(ext.begin(), ext.end(), isLetter)) return false;
    const bool numericBase = std::all_of(base.begin(), base.end(), [](char c) { return isDigit(c) || c == '.'; });
    return !(numericBase && isDigit(ext.front()));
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

// Whether out[i] ends whatever stands before a name: a colon, a comma, a
// bracket, a slash, "=", "->" or a placeholder's ">", or a quote that opens.
bool endsBeforeName(std::string_view out, size_t i) {
    const char c = out[i];
    if (std::string_view(":,;()[]{}<>=|/\\\"").find(c) != std::string_view::npos) return true;
    // An apostrophe inside a word ("Oma's") is part of the name.
    return c == '\'' && (i == 0 || isSpace(out[i - 1]));
}

// A word of the program's own texts, or one without a letter (a count, "/"),
// which tells nothing of a name.
bool isOwnWord(std::string_view word) {
    const auto words = OwnWords();
    const bool letter = std::any_of(word.begin(), word.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
    });
    return !letter || std::binary_search(words.begin(), words.end(), word);
}

// Where the name begins that `out`, the masked text so far, leads into: the
// words after the last mark that ends what stands before a name, less the
// program's own words at their front.
size_t nameStart(std::string_view out) {
    size_t from = out.size();
    while (from > 0 && !endsBeforeName(out, from - 1)) --from;
    size_t i = from;
    while (i < out.size()) {
        while (i < out.size() && isSpace(out[i])) ++i;
        const size_t end = std::min(out.find(' ', i), out.size());
        if (i == end || !isOwnWord(out.substr(i, end - i))) break;
        i = end;
    }
    return i;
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

std::string LogMasker::Mask(std::string_view line) const {
    // Known names first: a name with blanks is masked whole before its last
    // word is taken for a file name.
    return maskFileNames(maskNames(maskPaths(line)));
}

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
    size_t plainUntil = 0;  // the end of a URL that is copied (known folders aside)
    size_t i = 0;
    const auto maskTo = [&](size_t end, std::string_view word) {
        out += word;
        i = end;
    };
    // An absolute path from `from` on, a known folder's word first.
    const auto maskAbsolute = [&](size_t from) {
        const size_t end = pathEnd(line, from);
        maskTo(end, maskPath(line.substr(from, end - from)));
    };
    while (i < line.size()) {
        if (knownFolderAt(line, i)) {
            maskAbsolute(i);
            continue;
        }
        if (i >= plainUntil && atWordStart(line, i)) {
            if (const size_t scheme = schemeLength(line, i)) {
                if (lower(line.substr(i, scheme)) != "file://") {
                    plainUntil = wordEnd(line, i);
                } else {
                    out += line.substr(i, scheme);
                    const size_t from = i + scheme;
                    if (line.substr(from, 1) == "/")
                        maskAbsolute(from);
                    else
                        maskTo(pathEnd(line, from), "<path>");
                    continue;
                }
            } else if (startsPath(line, i)) {
                maskAbsolute(i);
                continue;
            } else if (startsDrivePath(line, i) || startsShare(line, i)) {
                maskTo(pathEnd(line, i), "<path>");
                continue;
            } else if (isRelativePath(line.substr(i, wordEnd(line, i) - i))) {
                // A folder's name before the first "/" may hold blanks too.
                out.resize(nameStart(out));
                maskTo(pathEnd(line, i), "<path>");
                continue;
            }
        }
        if (i >= plainUntil && line.substr(i, 2) == "->") {
            // What something was renamed or moved to: a name, maybe with blanks.
            size_t next = i + 2;
            while (next < line.size() && line[next] == ' ') ++next;
            if (next < line.size() && (line[next] == '"' || line[next] == '\'')) ++next;  // a quoted name
            out += line.substr(i, next - i);
            i = next;
            if (i < line.size() && !startsPath(line, i) && !startsDrivePath(line, i) && !startsShare(line, i)) {
                const size_t end = pathEnd(line, i);
                if (end > i) maskTo(end, "<name>");
            }
            continue;
        }
        out += line[i++];
    }
    return out;
}

// A known folder is masked wherever it stands (inside a URL, say).
bool LogMasker::knownFolderAt(std::string_view line, size_t i) const {
    if (line[i] != '/') return false;
    for (const auto& folder : folders_) {
        const std::string& p = folder.path;
        if (line.substr(i, p.size()) != p) continue;
        const size_t next = i + p.size();
        if (next == line.size() || isWordBreak(line[next]) || line[next] == '\'') return true;
    }
    return false;
}

std::string LogMasker::maskFileNames(std::string_view text) const {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = wordEnd(text, i);
        if (end == i) {
            out += text[i++];
            continue;
        }
        std::string_view word = text.substr(i, end - i);
        size_t kept = word.size();  // sentence marks after the word stay
        while (kept > 0 && std::string_view(".,:;!?").find(word[kept - 1]) != std::string_view::npos) --kept;
        const std::string_view name = word.substr(0, kept);
        const bool url = name.find("://") != std::string_view::npos;
        if (!url && isFileName(name)) {
            // A file name may hold blanks: the words before it back to the
            // last mark that ends a name belong to it, the program's own
            // words ("decode", "thumb for") before them aside.
            out.resize(nameStart(out));
            out += "<name>";
            out += word.substr(kept);
        } else {
            out += word;
        }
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
