#include "library/bulk.h"

#include <functional>

#include "db/row_refusal.h"

namespace mavlet::library {
namespace {

using BindFor = std::function<void(db::Statement&, int64_t id)>;

// Runs `sql` once per id, in the order given. A row the database refuses by
// its own constraint is skipped; any other failure ends the run.
Result<BulkOutcome> runPerID(db::Connection& c, std::string_view sql, const std::vector<int64_t>& ids,
                             const BindFor& bind) {
    BulkOutcome out;
    auto stmt = c.Prepare(sql);
    if (!stmt) return stmt.error();
    for (int64_t id : ids) {
        bind(*stmt, id);
        auto stepped = stmt->step();
        (void)stmt->reset();  // repeats the outcome of the step, checked
        if (!stepped && !db::IsRowRefusal(stepped.error())) return stepped.error();
        if (!stepped) continue;
        ++out.Succeeded;
        out.Changed += c.changes();
    }
    return out;
}

// The column's statement: the value bound first, the id second.
std::string_view columnUpdate(BulkColumn column) {
    switch (column) {
        case BulkColumn::Rating:
            return "UPDATE media SET rating = ? WHERE id = ?";
        case BulkColumn::Favorite:
            return "UPDATE media SET favorite = ? WHERE id = ?";
        case BulkColumn::Organized:
            return "UPDATE media SET organized = ? WHERE id = ?";
        case BulkColumn::ColorLabel:
            return "UPDATE media SET color_label = ? WHERE id = ?";
        case BulkColumn::Studio:
            return "UPDATE media SET studio_id = ? WHERE id = ?";
        case BulkColumn::Notes:
            return "UPDATE media SET notes = ? WHERE id = ?";
    }
    return {};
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
    return runPerID(c, "INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)", ids,
                    [&](db::Statement& s, int64_t id) { s.bindAll(id, tagID); });
}

Result<BulkOutcome> UntagMany(db::Connection& c, const std::vector<int64_t>& ids, int64_t tagID) {
    return runPerID(c, "DELETE FROM media_tags WHERE media_id = ? AND tag_id = ?", ids,
                    [&](db::Statement& s, int64_t id) { s.bindAll(id, tagID); });
}

Result<BulkOutcome> SetColumnMany(db::Connection& c, BulkColumn column, const std::vector<int64_t>& ids,
                                  const BulkValue& value) {
    return runPerID(c, columnUpdate(column), ids,
                    [&](db::Statement& s, int64_t id) { std::visit([&](const auto& v) { s.bindAll(v, id); }, value); });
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
