#include "api/core/admin.h"

#include <algorithm>
#include <string_view>

#include "api/core/reply.h"

namespace mavlet::api {
namespace {

// The prefix is compared as a literal, case-sensitive text: LIKE would read
// "_" and "%" in folder names as wildcards and fold the letter case, and so
// rewrite paths that do not begin with the prefix at all. Linux paths are
// case-sensitive: /Media and /media are two folders.
constexpr const char* kMigrateMedia =
    "UPDATE media SET path = ?1 || SUBSTR(path, LENGTH(?2) + 1), "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') "
    "WHERE SUBSTR(path, 1, LENGTH(?2)) = ?2 AND deleted_at IS NULL";
constexpr const char* kMigrateTrash =
    "UPDATE trash SET original_path = ?1 || SUBSTR(original_path, LENGTH(?2) + 1) "
    "WHERE SUBSTR(original_path, 1, LENGTH(?2)) = ?2";

// A stored path made from the prefix must not climb out of its root, and
// NUL or control characters have no place in a path.
bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool hasParentSegment(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = text.size();
        if (text.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

void MigratePaths(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string oldPrefix, newPrefix;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("old_prefix", oldPrefix).get("new_prefix", newPrefix); })) {
        return;
    }
    if (oldPrefix.empty() || newPrefix.empty()) {
        w.error(400, "old_prefix and new_prefix are required");
        return;
    }
    if (hasControlCharacter(oldPrefix) || hasControlCharacter(newPrefix)) {
        w.error(400, "prefixes must not contain control characters");
        return;
    }
    if (hasParentSegment(newPrefix)) {
        w.error(400, "new_prefix must not contain '..' segments");
        return;
    }
    int64_t mediaUpdated = 0, trashUpdated = 0;
    // Both tables move together, so a trash record never points elsewhere
    // than the media it belongs to.
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto media = conn.Exec(kMigrateMedia, newPrefix, oldPrefix);
        if (!media) return media.error();
        auto trash = conn.Exec(kMigrateTrash, newPrefix, oldPrefix);
        if (!trash) return trash.error();
        mediaUpdated = media->changes;
        trashUpdated = trash->changes;
        return OkStatus();
    });
    if (!st) {
        w.error(500, st.error().message);
        return;
    }
    writeJSON(w, {{"media_updated", mediaUpdated}, {"trash_updated", trashUpdated}});
}

}  // namespace mavlet::api
