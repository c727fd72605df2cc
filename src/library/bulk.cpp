#include "library/bulk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "applog/applog.h"
#include "platform/crash_point.h"

namespace mavlet::library {
namespace {

using json = nlohmann::json;

// Every statement below binds the batch's ids (a JSON array) as ?1, the
// change's value as ?2 and the batch's mark as ?3; a statement that needs no
// value or mark leaves it unread.
//
// The mark: each batch has a number of its own, written beside every value
// it sets (the column's mark column, media_tags.bulk for a link it makes).
// Any other write of the column clears the mark (migration 052), so a
// put-back knows the rows no write has touched since its batch.

// The column's name, from this fixed list only.
const char* columnName(BulkColumn column) {
    switch (column) {
        case BulkColumn::Rating:
            return "rating";
        case BulkColumn::Favorite:
            return "favorite";
        case BulkColumn::Organized:
            return "organized";
        case BulkColumn::ColorLabel:
            return "color_label";
        case BulkColumn::Studio:
            return "studio_id";
        case BulkColumn::Notes:
            return "notes";
    }
    return "rating";
}

// The mark column beside it.
std::string markName(BulkColumn column) { return std::string(columnName(column)) + "_bulk"; }

std::optional<BulkColumn> columnNamed(const std::string& name) {
    for (BulkColumn c : {BulkColumn::Rating, BulkColumn::Favorite, BulkColumn::Organized, BulkColumn::ColorLabel,
                         BulkColumn::Studio, BulkColumn::Notes}) {
        if (name == columnName(c)) return c;
    }
    return std::nullopt;
}

template <typename... A>
Result<int64_t> changed(db::Connection& c, std::string_view sql, A&&... args) {
    auto r = c.Exec(sql, std::forward<A>(args)...);
    if (!r) return r.error();
    return r->changes;
}

// The rows a statement names, as a JSON array written as they come.
class NamedRows {
public:
    void add(const std::string& element) {
        text_ += count_++ == 0 ? "[" : ",";
        text_ += element;
    }
    int64_t count() const { return count_; }
    std::string text() const { return count_ == 0 ? "[]" : text_ + "]"; }

private:
    std::string text_;
    int64_t count_ = 0;
};

// The tag and untag statements name each link they add or remove: `rows`,
// when given, receives them as the JSON array a put-back reads (see
// putBackSQL), so these batches keep what they changed without reading it
// first.
Result<BulkOutcome> tagBatch(db::Connection& c, const std::string& ids, size_t listed, int64_t tagID, std::string* rows,
                             std::optional<int64_t> mark) {
    // An item without a row, or an unknown tag, would fail its link's
    // foreign key: those ids are left out and not counted.
    NamedRows added;
    Status linked = c.Query(
        "INSERT OR IGNORE INTO media_tags (media_id, tag_id, bulk) SELECT m.id, ?2, ?3 FROM json_each(?1) j "
        "JOIN media m ON m.id = j.value WHERE EXISTS (SELECT 1 FROM tags WHERE id = ?2) ORDER BY j.key "
        "RETURNING media_id",
        [&](const db::Row& r) { added.add(std::to_string(r.int64(0))); }, ids, tagID, mark);
    if (!linked) return linked.error();
    if (rows) *rows = added.text();
    // A link made for each listed id: they all carry the tag. Otherwise some
    // had it already, had no row, or the tag is unknown: those that have a
    // row count, unless the tag is unknown.
    if (added.count() == static_cast<int64_t>(listed)) return BulkOutcome{added.count(), added.count()};
    auto linkable = c.QueryInt(
        "SELECT COUNT(*) FROM json_each(?1) j JOIN media m ON m.id = j.value "
        "WHERE EXISTS (SELECT 1 FROM tags WHERE id = ?2)",
        ids, tagID);
    if (!linkable) return linkable.error();
    return BulkOutcome{linkable->value_or(0), added.count()};
}

Result<BulkOutcome> untagBatch(db::Connection& c, const std::string& ids, size_t listed, int64_t tagID,
                               std::string* rows) {
    NamedRows removed;
    auto orNull = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("null"); };
    Status unlinked = c.Query(
        "DELETE FROM media_tags WHERE tag_id = ?2 AND media_id IN (SELECT value FROM json_each(?1)) "
        "RETURNING media_id, sort_order, bulk",
        [&](const db::Row& r) {
            removed.add("[" + std::to_string(r.int64(0)) + "," + orNull(r.optInt64(1)) + "," + orNull(r.optInt64(2)) +
                        "]");
        },
        ids, tagID);
    if (!unlinked) return unlinked.error();
    if (rows) *rows = removed.text();
    return BulkOutcome{static_cast<int64_t>(listed), removed.count()};
}

Result<BulkOutcome> setColumnBatch(db::Connection& c, BulkColumn column, const std::string& ids, size_t listed,
                                   const BulkValue& value, std::optional<int64_t> mark) {
    const std::string sql = std::string("UPDATE media SET ") + columnName(column) + " = ?2, " + markName(column) +
                            " = ?3 WHERE id IN (SELECT value FROM json_each(?1))";
    auto updated = std::visit([&](const auto& v) { return changed(c, sql, ids, v, mark); }, value);
    if (!updated) return updated.error();
    return BulkOutcome{static_cast<int64_t>(listed), *updated};
}

// `rows` as for tagBatch: filled by the kinds that name their rows as they
// change them (see namesItsRows).
Result<BulkOutcome> applyToBatch(db::Connection& c, const BulkChange& change, const std::vector<int64_t>& ids,
                                 std::string* rows, int64_t mark) {
    const std::string list = db::IDArray(ids);
    switch (change.kind) {
        case BulkChange::Kind::Tag:
            return tagBatch(c, list, ids.size(), std::get<int64_t>(change.value), rows, mark);
        case BulkChange::Kind::Untag:
            return untagBatch(c, list, ids.size(), std::get<int64_t>(change.value), rows);
        case BulkChange::Kind::SetColumn:
            return setColumnBatch(c, change.column, list, ids.size(), change.value, mark);
        case BulkChange::Kind::Trash:
            if (Status st = MoveManyToTrash(c, ids, change.stamp, mark); !st) return st.error();
            return BulkOutcome{static_cast<int64_t>(ids.size()), 0};
        case BulkChange::Kind::Restore:
            if (Status st = RestoreManyFromTrash(c, ids, mark); !st) return st.error();
            return BulkOutcome{static_cast<int64_t>(ids.size()), 0};
    }
    return Error("unknown bulk change");
}

// Whether the change's statements name the rows they change; the others'
// rows are read before the change.
bool namesItsRows(const BulkChange& change) {
    return change.kind == BulkChange::Kind::Tag || change.kind == BulkChange::Kind::Untag;
}

// ---- keeping and putting back what a batch changed ------------------------

// The value a change leaves in the rows it changed; a row that holds another
// one by now was changed again since, and is left alone when put back.
BulkValue valueSet(const BulkChange& change) {
    switch (change.kind) {
        case BulkChange::Kind::Trash:
            return change.stamp.TrashedAt;
        case BulkChange::Kind::Restore:
            return std::optional<std::string>();
        default:
            return change.value;
    }
}

// The rows a batch of a change that does not name them is about to change,
// as the JSON array its put-back reads: the column's values with their
// marks, or the items' trash times with their trash rows and marks.
std::string beforeSQL(const BulkChange& change) {
    // Led by the list: one look-up of each listed row. A repeated id is kept
    // twice, and put back the same way twice.
    if (change.kind == BulkChange::Kind::SetColumn)
        return std::string("SELECT json_group_array(json_array(m.id, m.") + columnName(change.column) + ", m." +
               markName(change.column) + ")) FROM json_each(?1) j JOIN media m ON m.id = j.value";
    return "SELECT json_group_array(json_array(m.id, m.deleted_at, t.original_path, t.deleted_at, "
           "t.auto_purge_at, m.deleted_at_bulk)) FROM json_each(?1) j JOIN media m ON m.id = j.value "
           "LEFT JOIN trash t ON t.media_id = m.id";
}

// The rows a trash batch holds that are still as it left them (the trash
// time it set, ?2, and its mark, ?3), among its kept rows (?1).
constexpr const char* kTrashRowsAsLeft =
    "FROM json_each(?1) b JOIN media m ON m.id = b.value ->> 0 WHERE +m.deleted_at IS ?2 "
    "AND +m.deleted_at_bulk IS ?3";

// The statements that put a batch back from its kept rows (bound as ?1),
// each row only while it still holds the value set (?2) and the batch's mark
// (?3), which they restore with the value. The unary plus keeps the planner
// on the kept ids rather than an index of that value.
std::vector<std::string> putBackSQL(const BulkChange& change) {
    switch (change.kind) {
        case BulkChange::Kind::Tag:
            return {
                "DELETE FROM media_tags WHERE tag_id = ?2 AND media_id IN (SELECT value FROM json_each(?1)) "
                "AND bulk IS ?3"};
        case BulkChange::Kind::Untag:
            return {
                "INSERT OR IGNORE INTO media_tags (media_id, tag_id, sort_order, bulk) SELECT m.id, t.id, "
                "b.value ->> 1, b.value ->> 2 FROM json_each(?1) b JOIN media m ON m.id = b.value ->> 0 "
                "JOIN tags t ON t.id = ?2"};
        case BulkChange::Kind::SetColumn: {
            const std::string col = columnName(change.column), mark = markName(change.column);
            return {"UPDATE media SET " + col + " = b.value ->> 1, " + mark +
                    " = b.value ->> 2 FROM json_each(?1) b WHERE media.id = b.value ->> 0 AND +media." + col +
                    " IS ?2 AND +media." + mark + " IS ?3"};
        }
        case BulkChange::Kind::Trash:
        case BulkChange::Kind::Restore:
            // The trash rows first, while the trash times and marks still
            // tell which items this batch moved.
            return {
                std::string("INSERT OR REPLACE INTO trash (media_id, original_path, deleted_at, auto_purge_at) "
                            "SELECT m.id, b.value ->> 2, b.value ->> 3, b.value ->> 4 ") +
                    kTrashRowsAsLeft + " AND b.value ->> 2 IS NOT NULL",
                std::string("DELETE FROM trash WHERE media_id IN (SELECT m.id ") + kTrashRowsAsLeft +
                    " AND b.value ->> 2 IS NULL)",
                "UPDATE media SET deleted_at = b.value ->> 1, deleted_at_bulk = b.value ->> 5 FROM json_each(?1) b "
                "WHERE media.id = b.value ->> 0 AND +media.deleted_at IS ?2 AND +media.deleted_at_bulk IS ?3",
            };
    }
    return {};
}

const char* kindName(BulkChange::Kind kind) {
    switch (kind) {
        case BulkChange::Kind::Tag:
            return "tag";
        case BulkChange::Kind::Untag:
            return "untag";
        case BulkChange::Kind::SetColumn:
            return "column";
        case BulkChange::Kind::Trash:
            return "trash";
        case BulkChange::Kind::Restore:
            return "restore";
    }
    return "";
}

json valueJSON(const BulkValue& value) {
    return std::visit(
        [](const auto& v) -> json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, std::string>) {
                return v;
            } else {
                return v ? json(*v) : json(nullptr);
            }
        },
        value);
}

BulkValue valueOf(const json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) return v.get<std::string>();
    return std::optional<int64_t>();
}

// The change as it is kept beside its batches: its kind, its column, the
// value it set and the batch's mark, all a put-back needs.
std::string describe(const BulkChange& change, int64_t mark) {
    return json{{"kind", kindName(change.kind)},
                {"column", columnName(change.column)},
                {"value", valueJSON(valueSet(change))},
                {"mark", mark}}
        .dump();
}

// A kept batch's change and mark; a batch kept before marks were written
// has none, as the rows it changed had then.
struct KeptChange {
    BulkChange change;
    std::optional<int64_t> mark;
};

std::optional<KeptChange> changeDescribed(const std::string& text) {
    const json d = json::parse(text, nullptr, false);
    if (!d.is_object() || !d.contains("kind") || !d["kind"].is_string()) return std::nullopt;
    const std::string kind = d["kind"].get<std::string>();
    std::optional<KeptChange> kept;
    for (auto k : {BulkChange::Kind::Tag, BulkChange::Kind::Untag, BulkChange::Kind::SetColumn, BulkChange::Kind::Trash,
                   BulkChange::Kind::Restore}) {
        if (kind == kindName(k)) kept = KeptChange{.change = BulkChange{.kind = k}};
    }
    const json column = d.value("column", json()), value = d.value("value", json()), mark = d.value("mark", json());
    auto named = column.is_string() ? columnNamed(column.get<std::string>()) : std::nullopt;
    if (!kept || !named) return std::nullopt;
    kept->change.column = *named;
    kept->change.value = valueOf(value);
    if (value.is_string()) kept->change.stamp.TrashedAt = value.get<std::string>();
    if (mark.is_number_integer()) kept->mark = mark.get<int64_t>();
    return kept;
}

Result<std::string> readBefore(db::Connection& c, const BulkChange& change, const std::vector<int64_t>& ids) {
    auto before =
        std::visit([&](const auto& v) { return c.QueryText(beforeSQL(change), db::IDArray(ids), v); }, change.value);
    if (!before) return before.error();
    return before->value_or("[]");
}

Status keepBatch(db::Connection& c, const BulkChange& change, int64_t edit, size_t batch, int64_t mark,
                 const std::string& rows) {
    auto kept = c.Exec("INSERT INTO bulk_edit_batches (edit, batch, change, before) VALUES (?, ?, ?, ?)", edit,
                       static_cast<int64_t>(batch), describe(change, mark), rows);
    return kept ? OkStatus() : Status(kept.error());
}

// A trash batch's put-back brings back to the library the items it moved
// from it; none of them may come back while an emptying removes it.
Status refuseItemsBeingEmptied(db::Connection& c, const KeptChange& kept, const std::string& before) {
    if (kept.change.kind != BulkChange::Kind::Trash) return OkStatus();
    auto back =
        c.QueryText(std::string("SELECT json_group_array(m.id) ") + kTrashRowsAsLeft + " AND b.value ->> 1 IS NULL",
                    before, kept.change.stamp.TrashedAt, kept.mark);
    if (!back) return back.error();
    return RefuseItemsBeingEmptied(c, back->value_or("[]"));
}

Status putBackBatch(db::Connection& c, const KeptChange& kept, const std::string& before) {
    if (Status st = refuseItemsBeingEmptied(c, kept, before); !st) return st;
    const BulkValue set = valueSet(kept.change);
    for (const std::string& sql : putBackSQL(kept.change)) {
        auto r = std::visit([&](const auto& v) { return c.Exec(sql, before, v, kept.mark); }, set);
        if (!r) return r.error();
    }
    return OkStatus();
}

// ---- the order of put-backs -------------------------------------------------

// Kept batches are put back the newest of all first (their rowid is the
// order they were kept in), so that of two edits over the same rows the
// later one goes back first and the earlier one then finds its own rows as
// it left them. A batch of an edit still under way in this process is not
// put back by anyone but waited for: that edit either ends whole (its kept
// batches forgotten) or is put back itself.
class EditsUnderWay {
public:
    void add(int64_t edit) {
        std::lock_guard lock(mu_);
        edits_.insert(edit);
    }
    void remove(int64_t edit) {
        {
            std::lock_guard lock(mu_);
            edits_.erase(edit);
            ++removals_;
        }
        removed_.notify_all();
    }
    bool contains(int64_t edit) const {
        std::lock_guard lock(mu_);
        return edits_.count(edit) != 0;
    }
    uint64_t removals() const {
        std::lock_guard lock(mu_);
        return removals_;
    }
    // Until an edit left the set after `seen` removals.
    void waitForRemoval(uint64_t seen) {
        std::unique_lock lock(mu_);
        removed_.wait(lock, [&] { return removals_ != seen; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable removed_;
    std::set<int64_t> edits_;
    uint64_t removals_ = 0;
};

EditsUnderWay& underWay() {
    static EditsUnderWay edits;
    return edits;
}

// An edit under way from its start until end() or its scope's end.
class EditUnderWay {
public:
    explicit EditUnderWay(int64_t edit) : edit_(edit) { underWay().add(edit); }
    ~EditUnderWay() { end(); }
    EditUnderWay(const EditUnderWay&) = delete;
    EditUnderWay& operator=(const EditUnderWay&) = delete;
    void end() {
        if (edit_ != 0) underWay().remove(edit_);
        edit_ = 0;
    }

private:
    int64_t edit_;
};

// Whether kept batches are left to put back: of `edit`, or, for edit 0, of
// any edit not under way.
Result<bool> batchesLeft(db::Connection& c, int64_t edit) {
    if (edit != 0) {
        auto n = c.QueryInt("SELECT COUNT(*) FROM bulk_edit_batches WHERE edit = ?", edit);
        if (!n) return n.error();
        return n->value_or(0) > 0;
    }
    bool left = false;
    Status st = c.Query("SELECT DISTINCT edit FROM bulk_edit_batches",
                        [&](const db::Row& r) { left = left || !underWay().contains(r.int64(0)); });
    if (!st) return st.error();
    return left;
}

enum class Step { Done, PutBack, Blocked };

// One step, in one write transaction: the newest kept batch of all put back
// and forgotten, unless its edit is under way (Blocked); Done once
// batchesLeft finds none.
Result<Step> putBackNewest(db::DBWriter& writer, int64_t edit) {
    Step step = Step::Done;
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        step = Step::Done;
        auto left = batchesLeft(c, edit);
        if (!left) return left.error();
        if (!*left) return OkStatus();
        bool found = false;
        int64_t owner = 0, batch = 0;
        std::string text, before;
        Status read = c.Query("SELECT edit, batch, change, before FROM bulk_edit_batches ORDER BY rowid DESC LIMIT 1",
                              [&](const db::Row& r) {
                                  found = true;
                                  owner = r.int64(0), batch = r.int64(1), text = r.text(2), before = r.text(3);
                              });
        if (!read || !found) return read;
        if (underWay().contains(owner)) {
            step = Step::Blocked;
            return OkStatus();
        }
        auto kept = changeDescribed(text);
        if (!kept) return Error("bulk edit batch not understood: " + text);
        if (Status back = putBackBatch(c, *kept, before); !back) return back;
        auto gone = c.Exec("DELETE FROM bulk_edit_batches WHERE edit = ? AND batch = ?", owner, batch);
        if (!gone) return gone.error();
        step = Step::PutBack;
        return OkStatus();
    });
    if (!st) return st.error();
    return step;
}

// Puts kept batches back, the newest of all first, until `edit` has none
// left, waiting while the newest is of an edit under way. The caller's edit
// is no longer under way.
Status putBack(db::DBWriter& writer, int64_t edit) {
    while (true) {
        const uint64_t seen = underWay().removals();
        auto step = putBackNewest(writer, edit);
        if (!step) return step.error();
        if (*step == Step::Done) return OkStatus();
        if (*step == Step::Blocked) underWay().waitForRemoval(seen);
    }
}

// The error of an edit that was not made whole: its put-back refused (an
// item it would bring back is being emptied), or `failure` however the
// put-back went.
Error notMade(const Status& back, int64_t edit, Error failure) {
    if (back) return failure;
    if (back.error().code == kRestoreRefused) return back.error();
    LOGF("Bulk edit %lld not put back: %s (tried again later)", static_cast<long long>(edit),
         back.error().message.c_str());
    return failure;
}

// A failure of the put-back of edits left over is logged once while it
// repeats: it is tried again every few seconds.
void logLeftOverFailure(const std::optional<std::string>& failure) {
    static std::mutex mu;
    static std::optional<std::string> last;
    std::lock_guard lock(mu);
    if (failure && failure != last) LOGF("Bulk edits not put back: %s (tried again later)", failure->c_str());
    last = failure;
}

// The edits not under way that have kept batches.
Result<std::set<int64_t>> editsLeft(db::Database& database) {
    std::set<int64_t> edits;
    Status st = database.Query("SELECT DISTINCT edit FROM bulk_edit_batches", [&](const db::Row& r) {
        if (!underWay().contains(r.int64(0))) edits.insert(r.int64(0));
    });
    if (!st) return st.error();
    return edits;
}

// Distinct across the runs of the process too: a kept batch that a failed
// put-back left is never mistaken for one of a new edit, nor a batch's mark
// for another's.
int64_t nextEditID() {
    static std::atomic<int64_t> next{
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()};
    return next.fetch_add(1);
}

// One batch in one write transaction, under a mark of its own: the change,
// and what its rows held kept (all but the last batch) or the edit's kept
// batches forgotten (the last one).
Result<BulkOutcome> commitBatch(db::DBWriter& writer, const BulkChange& change, const std::vector<int64_t>& ids,
                                int64_t edit, size_t batch, bool last) {
    BulkOutcome out;
    const int64_t mark = nextEditID();
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        std::string rows;
        if (!last && !namesItsRows(change)) {
            auto before = readBefore(c, change, ids);
            if (!before) return before.error();
            rows = std::move(*before);
        }
        auto done = applyToBatch(c, change, ids, last ? nullptr : &rows, mark);
        if (!done) return done.error();
        out = *done;
        if (!last) return keepBatch(c, change, edit, batch, mark, rows);
        if (batch == 0) return OkStatus();
        auto forgotten = c.Exec("DELETE FROM bulk_edit_batches WHERE edit = ?", edit);
        return forgotten ? OkStatus() : Status(forgotten.error());
    });
    if (!st) return st.error();
    if (!last) platform::CrashPoint("bulk-edit:batch-committed");
    return out;
}

// One item's detail from the two prepared reads.
Result<BulkDetail> readDetail(db::Statement& item, db::Statement& tags, int64_t id) {
    BulkDetail d{.ID = id};
    item.bindAll(id);
    auto found = item.step();
    if (!found) return found.error();
    if (*found) {
        const db::Row r = item.row();
        d.Rating = r.optInt64(0), d.ColorLabel = r.optText(1), d.StudioID = r.optInt64(2), d.Notes = r.optText(3);
    }
    (void)item.reset();  // repeats the outcome of the step, checked
    tags.bindAll(id);
    while (true) {
        auto more = tags.step();
        if (!more) return more.error();
        if (!*more) break;
        d.Tags.push_back({tags.row().int64(0), tags.row().text(1)});
    }
    (void)tags.reset();  // repeats the outcome of the step, checked
    return d;
}

}  // namespace

Result<BulkOutcome> TagMany(db::Connection& c, const std::vector<int64_t>& ids, int64_t tagID) {
    return tagBatch(c, db::IDArray(ids), ids.size(), tagID, nullptr, std::nullopt);
}

Result<BulkOutcome> UntagMany(db::Connection& c, const std::vector<int64_t>& ids, int64_t tagID) {
    return untagBatch(c, db::IDArray(ids), ids.size(), tagID, nullptr);
}

Result<BulkOutcome> SetColumnMany(db::Connection& c, BulkColumn column, const std::vector<int64_t>& ids,
                                  const BulkValue& value) {
    return setColumnBatch(c, column, db::IDArray(ids), ids.size(), value, std::nullopt);
}

Result<BulkOutcome> ApplyBulkChange(db::DBWriter& writer, const BulkChange& change, const std::vector<int64_t>& ids,
                                    const BulkRun& run) {
    const size_t size = std::max<size_t>(1, run.batchSize);
    const size_t batches = std::max<size_t>(1, (ids.size() + size - 1) / size);
    const int64_t edit = nextEditID();
    EditUnderWay running(edit);
    BulkOutcome total;
    for (size_t k = 0; k < batches; ++k) {
        if (k > 0 && run.stop.stop_requested()) {
            running.end();
            const Status back = putBack(writer, edit);
            return notMade(back, edit,
                           Error(back ? "bulk edit stopped; what it had changed was put back"
                                      : "bulk edit stopped; what it had changed is put back later",
                                 kBulkStopped));
        }
        const size_t from = k * size, to = std::min(ids.size(), from + size);
        auto done = commitBatch(writer, change, std::vector<int64_t>(ids.begin() + from, ids.begin() + to), edit, k,
                                k + 1 == batches);
        if (!done) {
            // The failure is the answer; a put-back that fails too is logged
            // and tried again later (PutBackInterruptedBulkEdits).
            running.end();
            return notMade(k > 0 ? putBack(writer, edit) : OkStatus(), edit, done.error());
        }
        total.Succeeded += done->Succeeded;
        total.Changed += done->Changed;
        if (run.progress) run.progress(static_cast<int64_t>(to));
    }
    return total;
}

const char* const kItemsInKeptBulkBatches =
    "SELECT i FROM (SELECT IIF(b.type = 'array', b.value ->> 0, b.value) AS i "
    "FROM bulk_edit_batches k, json_each(k.before) b) WHERE i IS NOT NULL";

int64_t PutBackInterruptedBulkEdits(db::Database& database) {
    auto before = editsLeft(database);
    if (!before) {
        LOGF("WARNING: interrupted bulk edits not checked: %s", before.error().message.c_str());
        return 0;
    }
    if (before->empty()) return 0;
    while (true) {
        auto step = putBackNewest(database.Writer(), 0);
        if (!step) {
            logLeftOverFailure(step.error().message);
            break;
        }
        if (*step != Step::PutBack) {
            logLeftOverFailure(std::nullopt);
            break;
        }
    }
    auto after = editsLeft(database);
    if (!after) return 0;
    return std::count_if(before->begin(), before->end(), [&](int64_t edit) { return after->count(edit) == 0; });
}

Result<bool> StudioExists(db::Database& database, int64_t studioID) {
    auto known = database.QueryInt("SELECT COUNT(*) FROM studios WHERE id = ?", studioID);
    if (!known) return known.error();
    return known->value_or(0) != 0;
}

Result<std::vector<BulkDetail>> ReadBulkDetails(db::Database& database, const std::vector<int64_t>& ids) {
    std::vector<BulkDetail> out;
    if (ids.empty()) return out;
    auto c = database.Acquire();
    if (!c) return c.error();
    auto item = (*c)->Prepare("SELECT rating, color_label, studio_id, notes FROM media WHERE id = ?");
    if (!item) return item.error();
    auto tags = (*c)->Prepare(
        "SELECT t.id, t.name FROM tags t JOIN media_tags mt ON mt.tag_id = t.id "
        "WHERE mt.media_id = ?");
    if (!tags) return tags.error();
    if (Status st = (*c)->ExecScript("BEGIN"); !st) return st.error();
    for (int64_t id : ids) {
        auto d = readDetail(*item, *tags, id);
        if (!d) {
            // A read transaction: nothing to lose; the pool ends one that stays open.
            (void)(*c)->ExecScript("ROLLBACK");
            return d.error();
        }
        out.push_back(std::move(*d));
    }
    (void)(*c)->ExecScript("COMMIT");  // as above: it only read
    return out;
}

}  // namespace mavlet::library
