/*
 * Renames media files from a pattern with placeholders such as {date} or {n}. BatchRename cleans
 * the pattern once, then for each id loads the facts, lets ExpandRenamePattern build the name,
 * checks the target and calls renameItem, which does the move under the item's lock. An item that
 * fails gets an entry with an error and the loop goes on, so one bad id does not stop the others.
 * The reply therefore holds one entry per id, in the order of the request.
 */
#include "api/curation/rename.h"

#include <chrono>
#include <sys/stat.h>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "curation/rename.h"
#include "filenames/filenames.h"
#include "mediafile/lock.h"
#include "mediafile/moves.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

constexpr std::string_view kForbidden = "/\\:*?\"<>|";

// Runs on the pattern before the placeholders are filled, which works because braces are not
// forbidden: "{date}: {title}" becomes "{date}_ {title}". The forbidden characters are all ASCII,
// so going byte by byte leaves multi-byte UTF-8 letters whole.
std::string cleanPattern(std::string pattern) {
    for (char& c : pattern) {
        if (kForbidden.find(c) != std::string_view::npos) c = '_';
    }
    return pattern;
}

void replaceAll(std::string& text, std::string_view what, const std::string& with) {
    // The search resumes behind the inserted text. Otherwise a value that contains its own
    // placeholder, such as a title with "{title}" in it, would be replaced without end.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
        text.replace(pos, what.size(), with);
    }
}

// Accepts digits only, with no sign or blank, and rejects an empty text. There is no overflow
// check: the callers pass at most four digits, and a longer text could exceed an int.
bool readNumber(std::string_view s, int& out) {
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return !s.empty();
}

// The calendar day of the first 10 characters, strictly read; 0001-01-01 otherwise.
std::chrono::year_month_day dayOf(const std::string& stored) {
    const std::chrono::year_month_day zero{std::chrono::year(1), std::chrono::month(1), std::chrono::day(1)};
    if (stored.size() < 10 || stored[4] != '-' || stored[7] != '-') return zero;
    int y, m, d;
    const std::string_view s(stored);
    if (!readNumber(s.substr(0, 4), y) || !readNumber(s.substr(5, 2), m) || !readNumber(s.substr(8, 2), d)) return zero;
    const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                          std::chrono::day(static_cast<unsigned>(d))};
    // ok() rejects days the calendar does not have: "2024-02-30" falls back to 0001-01-01, while
    // "2024-02-29T10:00:00Z" gives 2024-02-29, as the text behind the tenth character is ignored.
    return day.ok() ? day : zero;
}

// The "error" key is present only for an item that failed; a caller tells success by its absence.
ordered_json entry(int64_t id, const std::string& oldName, const std::string& newName,
                   const std::optional<std::string>& error = std::nullopt) {
    ordered_json e;
    e["id"] = id;
    e["old_name"] = oldName;
    e["new_name"] = newName;
    if (error) e["error"] = *error;
    return e;
}

using Item = curation::RenameFacts;

// Moves the file and its sidecars, then stores the new path and name with
// the old name kept in the change log, all or nothing: when the row cannot
// be updated the files go back. The error text for the entry, or nullopt.
std::optional<std::string> renameItem(Handler& h, int64_t id, const Item& item, const std::string& from,
                                      const std::string& to, const std::string& newStored,
                                      const std::string& newOriginal) {
    // Held until the function returns, so the file moves and the update of the row happen under
    // the same lock for this id.
    mediafile::MediaLock lock(*h.shared.fileChanges.locks, id);
    const mediafile::PlannedMove move{
        .mediaId = id, .oldStored = item.Path, .newStored = newStored, .newOriginalName = newOriginal};
    const auto failed = mediafile::MoveMediaFile(*h.db, move, from, to);
    if (!failed) return std::nullopt;
    // atStore separates a failure to store the row from a failure to move the files; only the
    // former gets the prefix.
    if (failed->atStore) return "update failed: " + failed->error.message;
    return failed->error.message;
}

}  // namespace

// Fills in the known placeholders and leaves an unknown one such as "{foo}" as it stands. An item
// without a readable date gets "0001-01-01" for {date}. {n} is padded to at least three digits, so
// 7 gives "007" and 1234 stays "1234". The free texts are sanitized here because cleanPattern has
// seen only the pattern.
std::string ExpandRenamePattern(const std::string& pattern, const RenameFields& f) {
    const auto day = dayOf(f.dateCreated);
    const int y = static_cast<int>(day.year());
    const unsigned m = static_cast<unsigned>(day.month()), d = static_cast<unsigned>(day.day());
    const std::pair<std::string_view, std::string> values[] = {
        {"{date}", strprintf("%04d-%02u-%02u", y, m, d)},
        {"{year}", strprintf("%04d", y)},
        {"{month}", strprintf("%02u", m)},
        {"{day}", strprintf("%02u", d)},
        {"{title}", filenames::sanitizeFilename(f.title)},
        {"{name}", filenames::sanitizeFilename(f.originalName)},
        {"{tags}", filenames::sanitizeFilename(f.tags)},
        {"{person}", filenames::sanitizeFilename(f.person)},
        {"{rating}", std::to_string(f.rating)},
        {"{type}", f.mediaType},
        {"{n}", strprintf("%03lld", static_cast<long long>(f.number))},
        {"{id}", std::to_string(f.id)},
    };
    std::string out = pattern;
    for (const auto& [placeholder, value] : values) replaceAll(out, placeholder, value);
    return out;
}

void BatchRename(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::vector<int64_t> ids;
    std::string pattern;
    int64_t startNumber = 0;
    const char* invalid = "invalid request: need ids and pattern";
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("ids", ids).get("pattern", pattern).get("start_number", startNumber); },
            invalid)) {
        return;
    }
    if (pattern.empty() || ids.empty()) return w.error(400, invalid);
    // An absent start_number is 0 and so counts from 1, as does a negative one.
    if (startNumber < 1) startNumber = 1;
    const std::string cleaned = cleanPattern(pattern);

    ordered_json results = ordered_json::array();
    for (size_t i = 0; i < ids.size(); ++i) {
        const int64_t id = ids[i];
        // An item whose facts cannot be read is not renamed: the name would
        // lack them.
        const auto loaded = curation::LoadRenameFacts(*h.db, id);
        if (!loaded) {
            results.push_back(entry(id, "", "", loaded.error().message));
            continue;
        }
        const auto& item = *loaded;
        if (!item) {
            results.push_back(entry(id, "", "", "not found"));
            continue;
        }
        auto names = curation::LoadRenameNames(*h.db, id);
        if (!names) {
            results.push_back(entry(id, item->OriginalName, "", names.error().message));
            continue;
        }
        RenameFields fields;
        fields.dateCreated = item->DateCreated;
        fields.title = item->DisplayTitle.empty() ? item->OriginalName : item->DisplayTitle;
        fields.originalName = item->OriginalName;
        fields.tags = joinStrings(names->Tags, "_");
        fields.person = names->Person;
        fields.rating = item->Rating;
        fields.mediaType = item->MediaType;
        // The number follows the position in the request, not the count of successes: with a start
        // of 5 the third id gets 7 even if the second one failed.
        fields.number = startNumber + static_cast<int64_t>(i);
        fields.id = id;

        const std::string from = h.resolvePath(item->Path);
        const std::string base = ExpandRenamePattern(cleaned, fields);
        // The extension comes from the present file, so the pattern supplies only the part before
        // it.
        const std::string newName = base + filenames::extensionOf(from);
        const std::string target = filenames::folderOf(from) + newName;
        if (filenames::hasControlCharacter(newName)) {
            results.push_back(entry(id, item->OriginalName, newName, filenames::kControlCharacterError));
            continue;
        }
        // An item whose name would not change ends here as well, because its own file already
        // stands at the target.
        if (platform::PathExists(target)) {
            results.push_back(entry(id, item->OriginalName, newName, "target exists"));
            continue;
        }
        // The move works on resolved paths, while the row gets the folder of the stored path with
        // the new name, so the path keeps the form in which it was stored. base, without the added
        // extension, becomes the new original name. A nullopt from renameItem leaves the entry
        // without an error.
        const auto failed = renameItem(h, id, *item, from, target, filenames::folderOf(item->Path) + newName, base);
        results.push_back(entry(id, item->OriginalName, newName, failed));
    }
    // The renames stand and their entries say so; a record that cannot be
    // stored is logged.
    const std::string details = strprintf("Renamed %zu items with pattern '%s'", ids.size(), pattern.c_str());
    if (Status st = audit::InsertUnchained(*h.db, "batch_rename", "media", 0, details); !st)
        LOGF("BatchRename: audit row not stored: %s", st.error().message.c_str());
    writeJSON(w, ordered_json{{"renamed", results.size()}, {"results", std::move(results)}});
}

}  // namespace mavlet::api
