// Tagged PDF/A-2u documents of plain text lines: A4 pages, the whole built-in
// Unicode font embedded as a CID font (letters it lacks, such as CJK and
// Hangul ones, from fallback fonts cut down to them, when those fonts are
// installed; a letter no font has prints as "?"), an XMP
// packet matching the Info dictionary, one paragraph element per line and an
// optional sRGB output intent. Built in memory in one pass; nothing is
// compressed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "xmp/xmp.h"

namespace mavlet::pdfa {

inline constexpr const char* kProducer = "MAVLET PDF/A Writer 1.0";

struct Document {
    std::string Title;                   // Info /Title, dc:title, document identifier
    std::string Author;                  // Info /Author, dc:creator
    std::string Subject;                 // Info /Subject, dc:description
    std::vector<std::string> Keywords;   // Info /Keywords (joined by ", "), dc:subject, pdf:Keywords
    std::optional<xmp::Time> CreatedAt;  // unset: the current time
    std::vector<std::string> Lines;      // the text, one entry per line, UTF-8
    std::string CreatorTool;             // empty: kProducer
    std::string ICCProfile;              // empty: no output intent
    std::string Language;                // trimmed; empty: "de-CH"

    // The complete file. Fills CreatedAt and CreatorTool when unset. Fails
    // only when the built-in font is broken (a defect of the build).
    Result<std::string> WriteUnicode();
};

}  // namespace mavlet::pdfa
