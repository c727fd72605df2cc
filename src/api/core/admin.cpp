/*
 * Moves stored media paths from one prefix to another. The prefixes pass a row of checks, each
 * answering 400 and ending the request, before library::MovePathPrefix gets them, so a refused
 * request changes no row.
 */
#include "api/core/admin.h"

#include <algorithm>
#include <string_view>

#include "api/core/reply.h"
#include "library/media_roots.h"

namespace mavlet::api {
namespace {

// A stored path made from the prefix must not climb out of its root, and
// NUL or control characters have no place in a path.
bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // count as below 0x20 and get an accented path refused.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Only a whole segment counts: "/a/../b" is caught, "/a/..b" is not. Both kinds of slash separate
// segments.
bool hasParentSegment(std::string_view text) {
    size_t start = 0;
    // After a trailing slash start equals the size, which substr still accepts; the next step
    // makes it size + 1 and ends the loop.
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
    auto moved = library::MovePathPrefix(h.writer, oldPrefix, newPrefix);
    if (!moved) {
        w.error(500, moved.error().message);
        return;
    }
    writeJSON(w, {{"media_updated", moved->Media}, {"trash_updated", moved->Trash}});
}

}  // namespace mavlet::api
