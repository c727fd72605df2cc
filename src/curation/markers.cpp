/*
 * Stores and reads video markers and their tag links. Reads go through the database and collect
 * rows in a callback; changes go through the writer, each inside one write transaction. Where a
 * change depends on a check, such as the marker limit or the existence of a tag, the check runs in
 * the same transaction as the insert. Results set inside a transaction are handed out only after
 * its status has been tested.
 */
#include "curation/markers.h"

#include "platform/text.h"

namespace mavlet::curation {

Result<std::vector<Marker>> ListMarkers(db::Database& database, int64_t mediaID) {
    std::vector<Marker> out;
    Status st = database.Query(
        "SELECT id, media_id, timestamp_start, timestamp_end, label, color, preview_clip_path, screenshot_path, "
        "created_at FROM markers WHERE media_id = ? ORDER BY timestamp_start, id",
        [&](const db::Row& r) {
            // Id, video and start have no optional form in Marker, so a NULL there drops the row;
            // the other nullable columns stay nullopt, apart from the creation time.
            if (r.isNull(0) || r.isNull(1) || r.isNull(2)) return;  // unreadable row
            out.push_back(Marker{.ID = r.int64(0),
                                 .MediaID = r.int64(1),
                                 .Start = r.real(2),
                                 .End = r.optReal(3),
                                 .Label = r.optText(4),
                                 .Color = r.optText(5),
                                 .PreviewClipPath = r.optText(6),
                                 .ScreenshotPath = r.optText(7),
                                 .CreatedAt = r.text(8)});
        },
        mediaID);
    if (!st) return st.error();
    return out;
}

Result<int64_t> CountMarkers(db::Database& database, int64_t mediaID) {
    auto count = database.QueryInt("SELECT COUNT(*) FROM markers WHERE media_id = ?", mediaID);
    if (!count) return count.error();
    return count->value_or(0);
}

Result<int64_t> InsertMarker(db::DBWriter& writer, int64_t mediaID, const NewMarker& m,
                             const std::optional<std::string>& screenshot) {
    int64_t id = 0;
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        auto count = c.QueryInt("SELECT COUNT(*) FROM markers WHERE media_id = ?", mediaID);
        if (!count) return count.error();
        const int64_t n = count->value_or(0);
        // A full video is not an error: id stays 0 and the transaction ends normally without a
        // write.
        if (n >= kMaxMarkersPerVideo) return OkStatus();
        // The default label counts from the markers present now: with three stored, the new one
        // becomes "#4". An empty label is treated like an absent one.
        const std::string label =
            m.Label && !m.Label->empty() ? *m.Label : strprintf("#%lld", static_cast<long long>(n + 1));
        auto ins = c.Exec(
            "INSERT INTO markers (media_id, timestamp_start, timestamp_end, label, color, screenshot_path) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            mediaID, m.Start, m.End, label, m.Color, screenshot);
        if (!ins) return ins.error();
        id = ins->lastInsertId;
        return OkStatus();
    });
    // id may already be set when the transaction itself fails, so the status decides first.
    if (!st) return st.error();
    return id;
}

// Each field is bound as a pair, a "given" flag and its value. Label "Intro" without a colour
// binds true, "Intro", false and an unused value, so the label changes and the colour keeps its
// stored value. An empty string counts as given and is stored.
Status UpdateMarker(db::DBWriter& writer, int64_t markerID, const std::optional<std::string>& label,
                    const std::optional<std::string>& color) {
    return writer.WriteTx([&](db::Connection& c) -> Status {
        auto updated = c.Exec(
            "UPDATE markers SET label = CASE WHEN ? THEN ? ELSE label END, "
            "color = CASE WHEN ? THEN ? ELSE color END WHERE id = ?",
            label.has_value(), label, color.has_value(), color, markerID);
        return updated ? OkStatus() : Status(updated.error());
    });
}

// The tag links go first, and a failure there returns before the marker row is touched.
Status DeleteMarker(db::DBWriter& writer, int64_t markerID) {
    return writer.WriteTx([&](db::Connection& c) -> Status {
        auto tags = c.Exec("DELETE FROM marker_tags WHERE marker_id = ?", markerID);
        if (!tags) return tags.error();
        auto row = c.Exec("DELETE FROM markers WHERE id = ?", markerID);
        if (!row) return row.error();
        return OkStatus();
    });
}

std::optional<int64_t> MediaOfMarker(db::Database& database, int64_t markerID) {
    auto media = database.QueryInt("SELECT media_id FROM markers WHERE id = ?", markerID);
    // A failed read and an unknown marker both end as nullopt, so callers cannot tell them apart.
    if (!media) return std::nullopt;
    return *media;
}

// The join needs the media row as well, so a marker without one gives nullopt. Trashed media are
// not filtered out.
Result<std::optional<MarkerPlayback>> PlaybackOfMarker(db::Database& database, int64_t markerID) {
    std::optional<MarkerPlayback> out;
    Status st = database.Query(
        "SELECT m.path, mk.timestamp_start FROM markers mk JOIN media m ON m.id = mk.media_id WHERE mk.id = ?",
        [&](const db::Row& r) {
            out = MarkerPlayback{r.text(0), r.real(1)};
            return false;
        },
        markerID);
    if (!st) return st.error();
    return out;
}

Result<std::vector<MarkerTag>> ListMarkerTags(db::Database& database, int64_t markerID) {
    std::vector<MarkerTag> out;
    Status st = database.Query(
        "SELECT t.id, t.name, COALESCE(t.color, '') FROM tags t JOIN marker_tags mt ON mt.tag_id = t.id "
        "WHERE mt.marker_id = ? ORDER BY t.id",
        [&](const db::Row& r) {
            if (r.isNull(0)) return;
            out.push_back(MarkerTag{r.int64(0), r.text(1), r.text(2)});
        },
        markerID);
    if (!st) return st.error();
    return out;
}

// The result says whether both ends exist, not whether a link was added: a repeated call for the
// same pair is ignored by the insert and still returns true.
Result<bool> AddMarkerTag(db::DBWriter& writer, int64_t markerID, int64_t tagID) {
    bool found = false;
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        auto both =
            c.QueryInt("SELECT EXISTS(SELECT 1 FROM markers WHERE id = ?) AND EXISTS(SELECT 1 FROM tags WHERE id = ?)",
                       markerID, tagID);
        if (!both) return both.error();
        found = both->value_or(0) != 0;
        // Leaving with OK keeps a missing marker or tag apart from a database failure; the caller
        // sees false instead of an error.
        if (!found) return OkStatus();
        auto ins = c.Exec("INSERT OR IGNORE INTO marker_tags (marker_id, tag_id) VALUES (?, ?)", markerID, tagID);
        return ins ? OkStatus() : Status(ins.error());
    });
    // found is set before the insert runs, so it means nothing if the transaction failed.
    if (!st) return st.error();
    return found;
}

Status RemoveMarkerTag(db::DBWriter& writer, int64_t markerID, int64_t tagID) {
    return writer.WriteTx([&](db::Connection& c) -> Status {
        auto removed = c.Exec("DELETE FROM marker_tags WHERE marker_id = ? AND tag_id = ?", markerID, tagID);
        return removed ? OkStatus() : Status(removed.error());
    });
}

}  // namespace mavlet::curation
