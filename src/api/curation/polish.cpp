/*
 * Splits original file names into tokens and sorts them into a date, persons and tags.
 * ParseFilenames loads the known person and tag names once, lower-cased, and passes the two sets
 * to ParseFilename for each id. ParseFilename uses no database, so its result depends on its
 * arguments alone.
 */
#include "api/curation/polish.h"

#include <cerrno>
#include <cstdlib>

#include "api/core/reply.h"
#include "curation/media_rows.h"
#include "filenames/filenames.h"
#include "scanner/text_fold.h"

namespace mavlet::api {
namespace {

// A decimal integer with an optional sign that fits 64 bits.
bool isInteger(const std::string& token) {
    size_t digits = token.size();
    size_t i = 0;
    // The sign does not count as a digit, so a lone "+" or "-" and the empty token are rejected
    // below.
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) ++i, --digits;
    if (digits == 0) return false;
    for (size_t k = i; k < token.size(); ++k) {
        if (token[k] < '0' || token[k] > '9') return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise make a valid number fail.
    errno = 0;
    (void)std::strtoll(token.c_str(), nullptr, 10);  // only errno counts
    return errno != ERANGE;
}

// The names lower-cased; none when they cannot be read.
std::unordered_set<std::string> lowerNames(const Result<std::vector<std::string>>& names) {
    std::unordered_set<std::string> out;
    if (!names) return out;
    for (const auto& name : *names) out.insert(scanner::lowerUnicode(name));
    return out;
}

ordered_json toJSON(const ParseResult& r) {
    const auto listOrNull = [](const std::vector<std::string>& v) {
        return v.empty() ? ordered_json(nullptr) : ordered_json(v);
    };
    ordered_json j;
    j["media_id"] = r.mediaId;
    j["original_name"] = r.originalName;
    j["suggested_tags"] = listOrNull(r.suggestedTags);
    j["suggested_date"] = r.suggestedDate ? ordered_json(*r.suggestedDate) : ordered_json(nullptr);
    j["persons"] = listOrNull(r.persons);
    return j;
}

}  // namespace

ParseResult ParseFilename(int64_t mediaId, const std::string& name, const std::unordered_set<std::string>& persons,
                          const std::unordered_set<std::string>& tags) {
    ParseResult out;
    out.mediaId = mediaId;
    out.originalName = name;
    for (const std::string& token : filenames::splitAt(name, "-._ ")) {
        const bool integer = isInteger(token);
        if (token.size() == 8 && integer) {
            // "20240131" becomes "2024-01-31". The token is used up here and does not become a
            // tag, and a later date in the same name replaces an earlier one.
            out.suggestedDate = token.substr(0, 4) + "-" + token.substr(4, 2) + "-" + token.substr(6, 2);
            continue;
        }
        const std::string lower = scanner::lowerUnicode(token);
        // Persons are tested first, so a name known as both person and tag counts as a person.
        // With "anna" as the only known name, "anna_beach_4k_12" gives the person anna and the tag
        // beach; "4k" is too short and "12" is a number, so both would need to be known tags.
        // Tokens keep their original case.
        if (persons.count(lower)) {
            out.persons.push_back(token);
        } else if (tags.count(lower) || (token.size() > 2 && !integer)) {
            out.suggestedTags.push_back(token);
        }
    }
    if (std::string age = filenames::extractAgeFromFilename(name); !age.empty()) out.suggestedTags.push_back(age);
    for (auto& flag : filenames::extractCountryFromFilename(name)) out.suggestedTags.push_back(std::move(flag));
    return out;
}

void ParseFilenames(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::vector<int64_t> ids;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("media_ids", ids); })) return;
    const auto persons = lowerNames(curation::AllPersonNames(*h.db));
    const auto tags = lowerNames(curation::AllTagNames(*h.db));
    ordered_json out = ordered_json::array();
    for (int64_t id : ids) {
        auto name = curation::OriginalName(*h.db, id);
        // A failed read, a missing item and an empty name are passed over, so the reply can be
        // shorter than the request; media_id tells which entry is which.
        if (!name || !name->has_value() || (*name)->empty()) continue;
        out.push_back(toJSON(ParseFilename(id, **name, persons, tags)));
    }
    writeJSON(w, out);
}

}  // namespace mavlet::api
