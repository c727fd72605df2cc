/*
 * Groups media without a stack in two passes over one list loaded from the database. The first
 * pass joins files with the same base name, the second joins shots taken close together from what
 * the first left over. The vector of flags called assigned, parallel to the list, carries that
 * knowledge from one pass to the next, so the passes must run in this order. Both write through
 * createStack, which makes the largest member the primary one. A group that cannot be written is
 * logged and skipped, and the run continues.
 */
#include "scanner/stacks.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "applog/applog.h"
#include "db/writer.h"
#include "scanner/text_fold.h"
#include "scanner/timeparse.h"

namespace mavlet::scanner {
namespace {

struct mediaEntry {
    int64_t ID = 0;
    std::string OriginalName;
    std::optional<std::string> DateCreated;
    int64_t FileSize = 0;
    std::string Path;
};

// Borrows its entry from the list that DetectStacks owns. That vector must not grow or be
// reordered while these pointers are in use.
struct timedEntry {
    const mediaEntry* entry;
    TimePoint time;
};

// Shots further apart than this start a new burst.
constexpr std::chrono::seconds kBurstGap{3};
// Two shots close together are not yet a burst.
constexpr size_t kMinBurst = 3;

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
std::mutex& detectMutex() {
    static std::mutex mu;
    return mu;
}

// Folds case and drops the last extension, so "IMG_1.JPG" and "img_1.mov" share "img_1", and
// "a.b.mp4" gives "a.b". A name whose only dot comes first, such as ".clip", stays whole, since
// cutting there would leave an empty base name.
std::string baseNameOf(const std::string& originalName) {
    const std::string lower = lowerUnicode(originalName);
    const auto dot = lower.rfind('.');
    if (dot == std::string::npos || dot == 0) return lower;
    return lower.substr(0, dot);
}

// The largest file; on equal sizes the earlier entry.
const mediaEntry* primaryOf(const std::vector<const mediaEntry*>& members) {
    // Needs at least one member; both callers check the group's size before they get here.
    const mediaEntry* best = members.front();
    for (const mediaEntry* m : members) {
        if (m->FileSize > best->FileSize) best = m;
    }
    return best;
}

// Creates the stack row and points every member at it, all or nothing.
Result<int64_t> createStack(db::Database& db, const std::string& name, const mediaEntry& primary,
                            const std::vector<const mediaEntry*>& members) {
    int64_t stackId = 0;
    Status st = db.Writer().WriteTx([&](db::Connection& conn) -> Status {
        auto ins = conn.Exec("INSERT INTO media_stacks (name, primary_media_id) VALUES (?, ?)", name, primary.ID);
        if (!ins) return ins.error();
        // The row must be inserted first, because the members can only be pointed at the id the
        // database gives it.
        stackId = ins->lastInsertId;
        for (const mediaEntry* m : members) {
            auto up = conn.Exec("UPDATE media SET stack_id = ? WHERE id = ?", stackId, m->ID);
            if (!up) return up.error();
        }
        return OkStatus();
    });
    if (!st) return st.error();
    return stackId;
}

// Stacked and deleted items are left out, as are rows without an id or a name. A missing file size
// counts as 0, so such a file becomes primary only if no member is larger. The order by name fixes
// which entry wins a tie in size and the order in which the burst pass walks the shots.
Result<std::vector<mediaEntry>> loadUnstacked(db::Database& db) {
    std::vector<mediaEntry> entries;
    Status st = db.Query(
        "SELECT id, original_name, date_created, file_size, path FROM media "
        "WHERE stack_id IS NULL AND deleted_at IS NULL ORDER BY original_name",
        [&](const db::Row& r) {
            if (r.isNull(0) || r.isNull(1)) return;
            entries.push_back({r.int64(0), r.text(1), r.optText(2), r.optInt64(3).value_or(0), r.text(4)});
        });
    if (!st) return st.error();
    return entries;
}

// Sets assigned[i] for each entry it puts in a stack; the vector must be as long as entries. The
// groups hold indexes rather than pointers, so that the flags can be set afterwards. Base names
// found only once are passed over.
int64_t stackNameTwins(db::Database& db, const std::vector<mediaEntry>& entries, std::vector<bool>& assigned) {
    std::unordered_map<std::string, std::vector<size_t>> groups;
    std::vector<std::string> order;  // base names in order of first appearance
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string base = baseNameOf(entries[i].OriginalName);
        auto [it, inserted] = groups.try_emplace(base);
        if (inserted) order.push_back(base);
        it->second.push_back(i);
    }
    int64_t created = 0;
    for (const std::string& base : order) {
        const auto& idx = groups[base];
        if (idx.size() < 2) continue;
        std::vector<const mediaEntry*> members;
        for (size_t i : idx) members.push_back(&entries[i]);
        const mediaEntry* primary = primaryOf(members);
        auto stack = createStack(db, primary->OriginalName, *primary, members);
        if (!stack) {
            LOGF("DetectStacks: failed to create stack for %s: %s", primary->OriginalName.c_str(),
                 stack.error().message.c_str());
            // The flags stay false for this group, so its members can still join a burst in the
            // second pass.
            continue;
        }
        for (size_t i : idx) assigned[i] = true;
        LOGF("Stack created: %s (%zu files)", primary->OriginalName.c_str(), members.size());
        ++created;
    }
    return created;
}

bool withinGap(TimePoint a, TimePoint b) {
    // Takes the distance in either direction, so the order of the two times does not matter. A gap
    // of exactly three seconds still belongs to the burst.
    const auto diff = a > b ? a - b : b - a;
    return diff <= kBurstGap;
}

// Returns the number of stacks made, 0 or 1, for the caller to add up. A burst that is too short
// and one that could not be written both count 0.
int64_t stackBurst(db::Database& db, const std::vector<timedEntry>& burst) {
    if (burst.size() < kMinBurst) return 0;
    std::vector<const mediaEntry*> members;
    for (const timedEntry& t : burst) members.push_back(t.entry);
    const mediaEntry* primary = primaryOf(members);
    auto stack = createStack(db, "Burst: " + primary->OriginalName, *primary, members);
    if (!stack) {
        LOGF("DetectStacks: failed to create burst stack: %s", stack.error().message.c_str());
        return 0;
    }
    LOGF("Burst stack created: %zu files starting at %s", members.size(), primary->OriginalName.c_str());
    return 1;
}

int64_t stackBursts(db::Database& db, const std::vector<mediaEntry>& entries, const std::vector<bool>& assigned) {
    std::vector<const mediaEntry*> candidates;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!assigned[i] && entries[i].DateCreated && !entries[i].DateCreated->empty())
            candidates.push_back(&entries[i]);
    }
    if (candidates.size() < 2) return 0;
    std::vector<timedEntry> timed;
    for (const mediaEntry* e : candidates) {
        // A date that cannot be parsed takes the shot out of burst detection; it does not break
        // the burst around it.
        if (auto t = parseISO8601(*e->DateCreated)) timed.push_back({e, *t});
    }
    // Also ensures that timed.front() below exists.
    if (timed.size() < 2) return 0;

    int64_t created = 0;
    std::vector<timedEntry> burst{timed.front()};
    for (size_t i = 1; i < timed.size(); ++i) {
        // Measures from the last shot added, not from the first, so a burst may last longer than
        // the gap: shots at 0, 2, 4 and 6 seconds form one burst, and one at 10 starts the next.
        if (withinGap(timed[i].time, burst.back().time)) {
            burst.push_back(timed[i]);
            continue;
        }
        created += stackBurst(db, burst);
        burst = {timed[i]};
    }
    // The loop closes a burst only when a later shot falls outside it, so the last one has to be
    // closed here.
    created += stackBurst(db, burst);
    return created;
}

}  // namespace

Result<int64_t> DetectStacks(db::Database& db) {
    // Held from the read to the last write; otherwise a second run could load the same items
    // before their stack ids are set.
    std::lock_guard lock(detectMutex());
    auto entries = loadUnstacked(db);
    if (!entries) return entries.error();
    if (entries->empty()) return int64_t{0};
    std::vector<bool> assigned(entries->size(), false);
    int64_t created = stackNameTwins(db, *entries, assigned);
    created += stackBursts(db, *entries, assigned);
    return created;
}

}  // namespace mavlet::scanner
