// Find-or-create of tags, pennants and persons by name, the one place that
// decides which row a name means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

// How a name is compared with the stored names. Of several rows that match,
// the oldest (lowest id) is meant.
enum class NameMatch {
    Exact,                   // byte for byte
    AsciiCaseInsensitive,    // SQLite's LOWER on both sides: only A-Z fold
    UnicodeCaseInsensitive,  // lower_unicode on both sides: "Ü" finds "ü"
};

// What a failing lookup means to the caller: the find-or-create fails, or
// the name counts as not found and is created.
enum class LookupFailure { Fails, CountsAsNotFound };

// The tag of that name, made (with `color`, when given) if none matches.
Result<int64_t> FindOrCreateTag(db::Connection& conn, std::string_view name, NameMatch match,
                                const std::optional<std::string>& color = std::nullopt,
                                LookupFailure onFailure = LookupFailure::Fails);
Result<int64_t> FindOrCreateTag(db::Database& database, std::string_view name, NameMatch match,
                                const std::optional<std::string>& color = std::nullopt,
                                LookupFailure onFailure = LookupFailure::Fails);

// A new pennant's label and colours; the label is stored as given (1 to 6
// characters).
struct PennantLook {
    std::string ShortLabel;
    std::string Color;
    std::string TextColor = "#ffffff";
};
// The pennant of that name, made with `look` if none matches.
Result<int64_t> FindOrCreatePennant(db::Connection& conn, std::string_view name, NameMatch match,
                                    const PennantLook& look, LookupFailure onFailure = LookupFailure::Fails);
Result<int64_t> FindOrCreatePennant(db::Database& database, std::string_view name, NameMatch match,
                                    const PennantLook& look, LookupFailure onFailure = LookupFailure::Fails);

// The person of that name, made if none matches.
Result<int64_t> FindOrCreatePerson(db::Connection& conn, std::string_view name, NameMatch match,
                                   LookupFailure onFailure = LookupFailure::Fails);
Result<int64_t> FindOrCreatePerson(db::Database& database, std::string_view name, NameMatch match,
                                   LookupFailure onFailure = LookupFailure::Fails);

}  // namespace mavlet::library
