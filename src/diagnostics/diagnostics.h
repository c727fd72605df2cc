// What the support report needs apart from the database and the network: the
// end of the component log, its lines masked so the report names no files,
// folders or people, and a program's version from its banner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/result.h"

namespace mavlet::diagnostics {

// Folders whose paths are replaced by a word that says what they are.
struct KnownFolders {
    std::vector<std::string> media;  // "<media>"
    std::string data;                // "<data>"
    std::string app;                 // "<app>"
    std::string home;                // "<home>"
};

// Masks log lines: a path inside a known folder becomes that folder's word
// followed by "/<path>", any other path (absolute, relative, on a drive, a
// network share or in a file:// URL; from its start to the next ": ", quote
// or line end, since names may hold blanks) becomes "<path>", a run of words
// equal to a known name (a media item's original name, a person's name; 3
// characters or more, letter case ignored), a file name with its extension
// (with the words before it that are not the program's own, since names may
// hold blanks) and what follows "->" become "<name>". Times, levels,
// components, numbers, other URLs and the error texts after a path stay.
class LogMasker {
public:
    explicit LogMasker(const KnownFolders& folders);

    // Adds a name; a file name also adds its name without the extension.
    void AddName(std::string_view name);
    std::string Mask(std::string_view line) const;

private:
    struct Folder {
        std::string path;  // without a trailing "/"
        std::string word;
    };
    std::string maskPaths(std::string_view line) const;
    bool knownFolderAt(std::string_view line, size_t i) const;
    std::string maskNames(std::string_view line) const;
    std::string maskFileNames(std::string_view text) const;
    std::string maskPath(std::string_view path) const;
    void addKey(const std::string& key);

    std::vector<Folder> folders_;  // longest first
    std::unordered_set<std::string> names_;
    size_t longestName_ = 0;  // in words
};

// The last maxLines lines of a text file in file order. Reading stops at a
// line longer than maxLineBytes; the lines before it are used. The error is
// for a file that cannot be opened or read.
Result<std::vector<std::string>> TailLines(const std::string& path, size_t maxLines, size_t maxLineBytes = 64 * 1024);

// A program's version from the output of its version option: the third field
// of the first line when it holds a digit, else the first field of that line
// that starts with a digit, else "vorhanden" (present, version unknown).
std::string ProgramVersion(std::string_view output);

}  // namespace mavlet::diagnostics
