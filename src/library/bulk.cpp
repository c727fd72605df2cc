#include "library/bulk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "platform/crash_point.h"

namespace mavlet::library {
namespace {

using json = nlohmann::json;

// Every statement below binds the batch's ids (a JSON array) as ?1 and the
// change's value as ?2; a statement that needs no value leaves ?2 unread.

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
Result<BulkOutcome> tagBatch(db::Connection& c, const std::string& ids, size_t listed, int64_t tagID,
                             std::string* rows) {
    // An item without a row, or an unknown tag, would fail its link's
    // foreign key: those ids are left out and not counted.
    NamedRows added;
    Status linked = c.Query(
        "INSERT OR IGNORE INTO media_tags (media_id, tag_id) SELECT m.id, ?2 FROM json_each(?1) j "
        "JOIN media m ON m.id = j.value WHERE EXISTS (SELECT 1 FROM tags WHERE id = ?2) ORDER BY j.key "
        "RETURNING media_id",
        [&](const db::Row& r) { added.add(std::to_string(r.int64(0))); }, ids, tagID);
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
    Status unlinked = c.Query(
        "DELETE FROM media_tags WHERE tag_id = ?2 AND media_id IN (SELECT value FROM json_each(?1)) "
        "RETURNING media_id, sort_order",
        [&](const db::Row& r) {
            const auto order = r.optInt64(1);
            removed.add("[" + std::to_string(r.int64(0)) + "," + (order ? std::to_string(*order) : "null") + "]");
        },
        ids, tagID);
    if (!unlinked) return unlinked.error();
    if (rows) *rows = removed.text();
    return BulkOutcome{static_cast<int64_t>(listed), removed.count()};
}

Result<BulkOutcome> setColumnBatch(db::Connection& c, BulkColumn column, const std::string& ids, size_t listed,
                                   const BulkValue& value) {
    const std::string sql =
        std::string("UPDATE media SET ") + columnName(column) + " = ?2 WHERE id IN (SELECT value FROM json_each(?1))";
    auto updated = std::visit([&](const auto& v) { return changed(c, sql, ids, v); }, value);
    if (!updated) return updated.error();
    return BulkOutcome{static_cast<int64_t>(listed), *updated};
}

// `rows` as for tagBatch: filled by the kinds that name their rows as they
// change them (see namesItsRows).
Result<BulkOutcome> applyToBatch(db::Connection& c, const BulkChange& change, const std::vector<int64_t>& ids,
                                 std::string* rows) {
    const std::string list = db::IDArray(ids);
    switch (change.kind) {
        case BulkChange::Kind::Tag:
            return tagBatch(c, list, ids.size(), std::get<int64_t>(change.value), rows);
        case BulkChange::Kind::Untag:
            return untagBatch(c, list, ids.size(), std::get<int64_t>(change.value), rows);
        case BulkChange::Kind::SetColumn:
            return setColumnBatch(c, change.column, list, ids.size(), change.value);
        case BulkChange::Kind::Trash:
            if (Status st = MoveManyToTrash(c, ids, change.stamp); !st) return st.error();
            return BulkOutcome{static_cast<int64_t>(ids.size()), 0};
        case BulkChange::Kind::Restore:
            if (Status st = RestoreManyFromTrash(c, ids); !st) return st.error();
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
// as the JSON array its put-back reads: the column's values, or the items'
// trash times with their trash rows.
std::string beforeSQL(const BulkChange& change) {
    // Led by the list: one look-up of each listed row. A repeated id is kept
    // twice, and put back the same way twice.
    if (change.kind == BulkChange::Kind::SetColumn)
        return std::string("SELECT json_group_array(json_array(m.id, m.") + columnName(change.column) +
               ")) FROM json_each(?1) j JOIN media m ON m.id = j.value";
    return "SELECT json_group_array(json_array(m.id, m.deleted_at, t.original_path, t.deleted_at, "
           "t.auto_purge_at)) FROM json_each(?1) j JOIN media m ON m.id = j.value "
           "LEFT JOIN trash t ON t.media_id = m.id";
}

// The statements that put a batch back from its kept rows (bound as ?1),
// each row only while it still holds the value set (?2). The unary plus
// keeps the planner on the kept ids rather than an index of that value.
std::vector<std::string> putBackSQL(const BulkChange& change) {
    switch (change.kind) {
        case BulkChange::Kind::Tag:
            return {"DELETE FROM media_tags WHERE tag_id = ?2 AND media_id IN (SELECT value FROM json_each(?1))"};
        case BulkChange::Kind::Untag:
            return {
                "INSERT OR IGNORE INTO media_tags (media_id, tag_id, sort_order) SELECT m.id, t.id, "
                "b.value ->> 1 FROM json_each(?1) b JOIN media m ON m.id = b.value ->> 0 JOIN tags t ON t.id = ?2"};
        case BulkChange::Kind::SetColumn: {
            const std::string col = columnName(change.column);
            return {"UPDATE media SET " + col +
                    " = b.value ->> 1 FROM json_each(?1) b WHERE media.id = b.value ->> 0 "
                    "AND +media." +
                    col + " IS ?2"};
        }
        case BulkChange::Kind::Trash:
        case BulkChange::Kind::Restore:
            // The trash rows first, while the trash times still tell which
            // items this edit moved.
            return {
                "INSERT OR REPLACE INTO trash (media_id, original_path, deleted_at, auto_purge_at) "
                "SELECT m.id, b.value ->> 2, b.value ->> 3, b.value ->> 4 FROM json_each(?1) b "
                "JOIN media m ON m.id = b.value ->> 0 WHERE +m.deleted_at IS ?2 AND b.value ->> 2 IS NOT NULL",
                "DELETE FROM trash WHERE media_id IN (SELECT m.id FROM json_each(?1) b JOIN media m "
                "ON m.id = b.value ->> 0 WHERE +m.deleted_at IS ?2 AND b.value ->> 2 IS NULL)",
                "UPDATE media SET deleted_at = b.value ->> 1 FROM json_each(?1) b WHERE media.id = b.value ->> 0 "
                "AND +media.deleted_at IS ?2 AND b.value ->> 1 IS NOT ?2",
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

// The change as it is kept beside its batches: its kind, its column and the
// value it set, all a put-back needs.
std::string describe(const BulkChange& change) {
    return json{
        {"kind", kindName(change.kind)}, {"column", columnName(change.column)}, {"value", valueJSON(valueSet(change))}}
        .dump();
}

std::optional<BulkChange> changeDescribed(const std::string& text) {
    const json d = json::parse(text, nullptr, false);
    if (!d.is_object() || !d.contains("kind") || !d["kind"].is_string()) return std::nullopt;
    const std::string kind = d["kind"].get<std::string>();
    std::optional<BulkChange> change;
    for (auto k : {BulkChange::Kind::Tag, BulkChange::Kind::Untag, BulkChange::Kind::SetColumn, BulkChange::Kind::Trash,
                   BulkChange::Kind::Restore}) {
        if (kind == kindName(k)) change = BulkChange{.kind = k};
    }
    const json column = d.value("column", json()), value = d.value("value", json());
    auto named = column.is_string() ? columnNamed(column.get<std::string>()) : std::nullopt;
    if (!change || !named) return std::nullopt;
    change->column = *named;
    change->value = valueOf(value);
    if (value.is_string()) change->stamp.TrashedAt = value.get<std::string>();
    return change;
}

Result<std::string> readBefore(db::Connection& c, const BulkChange& change, const std::vector<int64_t>& ids) {
    auto before =
        std::visit([&](const auto& v) { return c.QueryText(beforeSQL(change), db::IDArray(ids), v); }, change.value);
    if (!before) return before.error();
    return before->value_or("[]");
}

Status keepBatch(db::Connection& c, const BulkChange& change, int64_t edit, size_t batch, const std::string& rows) {
    auto kept = c.Exec("INSERT INTO bulk_edit_batches (edit, batch, change, before) VALUES (?, ?, ?, ?)", edit,
                       static_cast<int64_t>(batch), describe(change), rows);
    return kept ? OkStatus() : Status(kept.error());
}

Status putBackBatch(db::Connection& c, const BulkChange& change, const std::string& before) {
    const BulkValue set = valueSet(change);
    for (const std::string& sql : putBackSQL(change)) {
        auto r = std::visit([&](const auto& v) { return c.Exec(sql, before, v); }, set);
        if (!r) return r.error();
    }
    return OkStatus();
}

// Puts the newest kept batch of `edit` back and forgets it, in one
// transaction; false once none is left.
Result<bool> putBackNewest(db::DBWriter& writer, int64_t edit) {
    bool found = false;
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        int64_t batch = 0;
        std::string text, before;
        Status read = c.Query(
            "SELECT batch, change, before FROM bulk_edit_batches WHERE edit = ? ORDER BY batch DESC LIMIT 1",
            [&](const db::Row& r) {
                found = true;
                batch = r.int64(0), text = r.text(1), before = r.text(2);
            },
            edit);
        if (!read || !found) return read;
        auto change = changeDescribed(text);
        if (!change) return Error("bulk edit batch not understood: " + text);
        if (Status back = putBackBatch(c, *change, before); !back) return back;
        auto gone = c.Exec("DELETE FROM bulk_edit_batches WHERE edit = ? AND batch = ?", edit, batch);
        return gone ? OkStatus() : Status(gone.error());
    });
    if (!st) return st.error();
    return found;
}

// Every kept batch of `edit` put back, the newest first, each in its own
// transaction. A failure is logged and leaves the rest for the next start:
// false then.
bool putBack(db::DBWriter& writer, int64_t edit) {
    while (true) {
        auto more = putBackNewest(writer, edit);
        if (!more) {
            LOGF("Bulk edit %lld not put back: %s (the next start tries again)", static_cast<long long>(edit),
                 more.error().message.c_str());
            return false;
        }
        if (!*more) return true;
    }
}

// Distinct across the runs of the process too: a kept batch that a failed
// put-back left is never mistaken for one of a new edit.
int64_t nextEditID() {
    static std::atomic<int64_t> next{
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()};
    return next.fetch_add(1);
}

// One batch in one write transaction: the change, and what its rows held
// kept (all but the last batch) or the edit's kept batches forgotten (the
// last one).
Result<BulkOutcome> commitBatch(db::DBWriter& writer, const BulkChange& change, const std::vector<int64_t>& ids,
                                int64_t edit, size_t batch, bool last) {
    BulkOutcome out;
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        std::string rows;
        if (!last && !namesItsRows(change)) {
            auto before = readBefore(c, change, ids);
            if (!before) return before.error();
            rows = std::move(*before);
        }
        auto done = applyToBatch(c, change, ids, last ? nullptr : &rows);
        if (!done) return done.error();
        out = *done;
        if (!last) return keepBatch(c, change, edit, batch, rows);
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
    return tagBatch(c, db::IDArray(ids), ids.size(), tagID, nullptr);
}

Result<BulkOutcome> UntagMany(db::Connection& c, const std::vector<int64_t>& ids, int64_t tagID) {
    return untagBatch(c, db::IDArray(ids), ids.size(), tagID, nullptr);
}

Result<BulkOutcome> SetColumnMany(db::Connection& c, BulkColumn column, const std::vector<int64_t>& ids,
                                  const BulkValue& value) {
    return setColumnBatch(c, column, db::IDArray(ids), ids.size(), value);
}

Result<BulkOutcome> ApplyBulkChange(db::DBWriter& writer, const BulkChange& change, const std::vector<int64_t>& ids,
                                    const BulkRun& run) {
    const size_t size = std::max<size_t>(1, run.batchSize);
    const size_t batches = std::max<size_t>(1, (ids.size() + size - 1) / size);
    const int64_t edit = nextEditID();
    BulkOutcome total;
    for (size_t k = 0; k < batches; ++k) {
        if (k > 0 && run.stop.stop_requested()) {
            return Error(putBack(writer, edit) ? "bulk edit stopped; what it had changed was put back"
                                               : "bulk edit stopped; what it had changed is put back at the next start",
                         kBulkStopped);
        }
        const size_t from = k * size, to = std::min(ids.size(), from + size);
        auto done = commitBatch(writer, change, std::vector<int64_t>(ids.begin() + from, ids.begin() + to), edit, k,
                                k + 1 == batches);
        if (!done) {
            // The failure is the answer; a put-back that fails too is logged
            // and finished by the next start.
            if (k > 0) (void)putBack(writer, edit);
            return done.error();
        }
        total.Succeeded += done->Succeeded;
        total.Changed += done->Changed;
        if (run.progress) run.progress(static_cast<int64_t>(to));
    }
    return total;
}

int64_t PutBackInterruptedBulkEdits(db::Database& database) {
    std::vector<int64_t> edits;
    Status listed = database.Query("SELECT DISTINCT edit FROM bulk_edit_batches",
                                   [&](const db::Row& r) { edits.push_back(r.int64(0)); });
    if (!listed) {
        LOGF("WARNING: interrupted bulk edits not checked: %s", listed.error().message.c_str());
        return 0;
    }
    return std::count_if(edits.begin(), edits.end(), [&](int64_t edit) { return putBack(database.Writer(), edit); });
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
