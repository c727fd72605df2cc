// Rule-driven descriptions of an imported file: the filename rules (rating,
// capture date or a tag read from the file name) and the smart tags (tags for
// year, month, weekday, position, length and resolution classes). Both read
// their rules anew for every item and report to the process log only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/db.h"
#include "platform/result.h"

namespace re2 {
class RE2;
}

namespace mavlet::scanner {

// Gives the media item the tags of every active smart-tag rule it meets.
void ApplySmartTags(db::Database& db, int64_t mediaId);
// The same on a connection the caller holds (for example inside the import's
// transaction).
void ApplySmartTags(db::Connection& conn, int64_t mediaId);

// Applies every active filename rule, highest priority first, to fileName
// (the original name with its lower-case extension).
void ApplyFilenameRules(db::Database& db, int64_t mediaId, const std::string& fileName);
void ApplyFilenameRules(db::Connection& conn, int64_t mediaId, const std::string& fileName);

// Id of the tag with exactly this name, created when missing; 0 on failure.
int64_t findOrCreateTag(db::Connection& conn, const std::string& name);

// A rule pattern as a regular expression (Perl-like syntax, leftmost-first
// matching); the error carries the compiler's message.
Result<std::shared_ptr<const re2::RE2>> compilePattern(const std::string& pattern);

// German month name of month 1 to 12 ("März" for 3).
std::string germanMonthName(int month);

}  // namespace mavlet::scanner
