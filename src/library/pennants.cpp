/*
 * Keeps pennants and their links to media, and converts a tag into a pennant or back. The writes
 * run on the caller's connection and open no transaction; a conversion takes several statements,
 * so it needs one around it to be undone as a whole. It reads the old row, makes or finds the new
 * one, copies the media links and only then deletes the old links and row. A tag's group travels
 * in source_tag_group_id, so converting back can restore it. A small UTF-8 decoder serves the
 * short labels and the recognition of names that begin with a flag.
 */
#include "library/pennants.h"

#include "library/field_edits.h"
#include "library/names.h"

namespace mavlet::library {

namespace {

constexpr const char* kDefaultColor = "#e50914";
constexpr const char* kDefaultTextColor = "#ffffff";
constexpr uint32_t kFlagFirst = 0x1F1E6;  // regional indicator A
constexpr uint32_t kFlagLast = 0x1F1FF;   // regional indicator Z

constexpr const char* kPennantMissing = "pennant not found";
constexpr const char* kMediaMissing = "media not found";
constexpr const char* kLinkEndMissing = "not found";

struct CodePoint {
    uint32_t value;
    size_t offset;  // byte offset in the text
};

// Decodes UTF-8 leniently: a byte that does not begin a well-formed sequence
// stands for one character of its own.
std::vector<CodePoint> codePoints(std::string_view s) {
    std::vector<CodePoint> out;
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the length; 0 marks a byte that cannot begin a sequence,
        // such as a stray continuation byte.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        uint32_t value = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // Tested before the loop, so that a sequence cut off by the end of the text is not read
        // past it.
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            // Each continuation byte adds six bits: "Ü" is C3 9C, so 3 becomes 3 * 64 + 28 = 220,
            // which is U+00DC.
            value = (value << 6) | (c & 0x3F);
        }
        if (!ok) {
            // One byte is consumed, so the bytes after it are examined afresh: C3 41 gives two
            // characters, C3 and "A".
            len = 1;
            value = b;
        }
        out.push_back({value, i});
        i += len;
    }
    return out;
}

bool isRegionalIndicator(uint32_t cp) { return cp >= kFlagFirst && cp <= kFlagLast; }

// The block of the enclosed alphanumeric supplement that holds the regional
// indicators; a label keeps any two leading characters of it together.
bool inFlagBlock(uint32_t cp) { return cp >= 0x1F1E0 && cp <= kFlagLast; }

// What a conversion takes over from the row it converts.
struct ConvertedRow {
    std::string name;
    std::string color;
    std::optional<int64_t> group;
};

// The row a query selecting name, colour and tag group finds; nullopt when
// there is none.
template <typename... Args>
Result<std::optional<ConvertedRow>> readConvertedRow(db::Connection& conn, const char* sql, const Args&... args) {
    std::optional<ConvertedRow> row;
    Status st = conn.Query(
        sql,
        [&](const db::Row& r) {
            row = ConvertedRow{r.text(0), r.text(1), r.optInt64(2)};
        },
        args...);
    if (!st) return st.error();
    return row;
}

// The statements that hand the media links of a converted row to the row
// made from it, and remove the converted row.
struct LinkHandover {
    const char* copyLinks;  // parameters: the new row's id, the old row's id
    const char* dropLinks;  // parameter: the old row's id
    const char* dropRow;    // parameter: the old row's id
};

// OR IGNORE skips media that already carry the target, so they are neither an error nor counted as
// linked.
constexpr LinkHandover kTagToPennant{
    "INSERT OR IGNORE INTO media_pennants (media_id, pennant_id) SELECT media_id, ? FROM media_tags WHERE tag_id = ?",
    "DELETE FROM media_tags WHERE tag_id = ?", "DELETE FROM tags WHERE id = ?"};
constexpr LinkHandover kPennantToTag{
    "INSERT OR IGNORE INTO media_tags (media_id, tag_id) SELECT media_id, ? FROM media_pennants WHERE pennant_id = ?",
    "DELETE FROM media_pennants WHERE pennant_id = ?", "DELETE FROM pennants WHERE id = ?"};

// Links the media of row `fromID` to row `toID` and removes `fromID`; returns
// how many media were newly linked.
Result<int64_t> handOverLinks(db::Connection& conn, const LinkHandover& statements, int64_t fromID, int64_t toID) {
    auto linked = conn.Exec(statements.copyLinks, toID, fromID);
    if (!linked) return linked.error();
    // The copy has to come first, as it reads these links. They go before the row they point to,
    // so that none is left naming a deleted row.
    if (auto r = conn.Exec(statements.dropLinks, fromID); !r) return r.error();
    if (auto r = conn.Exec(statements.dropRow, fromID); !r) return r.error();
    // This is the count of the copy alone: five links, two of which the target already has, give
    // 3.
    return linked->changes;
}

// The group a pennant without a source group goes back to when its name is a
// flag: that of the oldest grouped tag whose name begins with a flag too.
Result<std::optional<int64_t>> flagTagGroup(db::Connection& conn, const std::string& pennantName) {
    auto cps = codePoints(pennantName);
    if (cps.size() < 2 || !isRegionalIndicator(cps[0].value) || !isRegionalIndicator(cps[1].value))
        return std::optional<int64_t>{};
    // SQLite's substr and unicode count characters, so they test the same two positions as the
    // check above. The numbered parameters let two bound values serve both ranges. The result is
    // empty when no such tag has a group.
    return conn.QueryInt(
        "SELECT tag_group_id FROM tags WHERE tag_group_id IS NOT NULL "
        "AND unicode(substr(name, 1, 1)) BETWEEN ?1 AND ?2 AND unicode(substr(name, 2, 1)) BETWEEN ?1 AND ?2 "
        "ORDER BY id LIMIT 1",
        static_cast<int64_t>(kFlagFirst), static_cast<int64_t>(kFlagLast));
}

// A statement that changes one row of `table`, refused with `missing` when it
// found none.
Status requireOneChanged(const Result<db::ExecResult>& r, const char* missing, std::string& refusal) {
    if (!r) return r.error();
    if (r->changes > 0) return OkStatus();
    refusal = missing;
    return Error(missing);
}

}  // namespace

size_t CodePointCount(std::string_view text) { return codePoints(text).size(); }

std::string ShortLabelFor(std::string_view name) {
    auto cps = codePoints(name);
    if (cps.size() >= 2 && inFlagBlock(cps[0].value) && inFlagBlock(cps[1].value)) {
        // For a German flag followed by " Berlin" the third character is the space at byte 8, so
        // the label is the flag's 8 bytes; a name of just the two characters is kept whole.
        const size_t end = cps.size() > 2 ? cps[2].offset : name.size();
        return std::string(name.substr(0, end));
    }
    // The character at index kMaxShortLabel is the first one left out, and its byte offset is the
    // cut, so a multi-byte character is not split. Shorter names, the empty one too, are kept
    // whole.
    if (cps.size() > kMaxShortLabel) return std::string(name.substr(0, cps[kMaxShortLabel].offset));
    return std::string(name);
}

Result<std::vector<Pennant>> ListPennants(db::Database& database) {
    std::vector<Pennant> list;
    Status st = database.Query(
        "SELECT id, name, short_label, color, text_color, COALESCE(sort_order, 0) FROM pennants "
        "ORDER BY COALESCE(sort_order, 0), id",
        [&](const db::Row& r) {
            list.push_back(Pennant{r.int64(0), r.text(1), r.text(2), r.text(3), r.text(4), r.int64(5)});
        });
    if (!st) return st.error();
    return list;
}

Result<int64_t> CreatePennant(db::Connection& conn, const NewPennant& p) {
    return insertedID(conn.Exec("INSERT INTO pennants (name, short_label, color, text_color) VALUES (?, ?, ?, ?)",
                                p.Name, p.ShortLabel, p.Color.empty() ? kDefaultColor : p.Color,
                                p.TextColor.empty() ? kDefaultTextColor : p.TextColor));
}

Status UpdatePennant(db::Connection& conn, int64_t id, const PennantEdit& edit, std::string& refusal) {
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"UPDATE pennants SET name = ? WHERE id = ?", &edit.Name},
        {"UPDATE pennants SET short_label = ? WHERE id = ?", &edit.ShortLabel},
        {"UPDATE pennants SET color = ? WHERE id = ?", &edit.Color},
        {"UPDATE pennants SET text_color = ? WHERE id = ?", &edit.TextColor},
    };
    // Checked up front, because an edit with no fields set runs no UPDATE that could reveal a
    // missing pennant.
    if (Status s = requireRow(conn, "pennants", id, kPennantMissing, refusal); !s) return s;
    for (const auto& [sql, value] : texts) {
        // An absent field leaves its column alone, while an empty text is written as such, unlike
        // the empty colours that CreatePennant replaces by defaults.
        if (!*value) continue;
        if (auto r = conn.Exec(sql, **value, id); !r) return r.error();
    }
    if (!edit.SortOrder) return OkStatus();
    return statusOf(conn.Exec("UPDATE pennants SET sort_order = ? WHERE id = ?", *edit.SortOrder, id));
}

Status DeletePennant(db::Connection& conn, int64_t id, std::string& refusal) {
    return requireOneChanged(conn.Exec("DELETE FROM pennants WHERE id = ?", id), kPennantMissing, refusal);
}

Result<std::vector<MediaPennant>> MediaPennants(db::Database& database, int64_t mediaID) {
    std::vector<MediaPennant> list;
    Status st = database.Query(
        "SELECT p.id, p.name, p.short_label, p.color, p.text_color FROM media_pennants mp "
        "JOIN pennants p ON p.id = mp.pennant_id WHERE mp.media_id = ? ORDER BY mp.sort_order, p.id",
        [&](const db::Row& r) {
            list.push_back(MediaPennant{r.int64(0), r.text(1), r.text(2), r.text(3), r.text(4)});
        },
        mediaID);
    if (!st) return st.error();
    return list;
}

Status AddMediaPennant(db::Connection& conn, int64_t mediaID, int64_t pennantID, std::string& refusal) {
    // A repeated link succeeds and keeps its sort_order. ON CONFLICT does not cover foreign keys,
    // so an unknown media item or pennant still fails; the failure does not say which end is
    // missing, hence the neutral refusal text.
    auto r = conn.Exec("INSERT INTO media_pennants (media_id, pennant_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                       mediaID, pennantID);
    if (!r && isForeignKeyFailure(r.error())) refusal = kLinkEndMissing;
    return statusOf(r);
}

Status RemoveMediaPennant(db::Connection& conn, int64_t mediaID, int64_t pennantID, std::string& refusal) {
    if (Status s = requireRow(conn, "media", mediaID, kMediaMissing, refusal); !s) return s;
    if (Status s = requireRow(conn, "pennants", pennantID, kPennantMissing, refusal); !s) return s;
    // Both ends exist by now, so deleting nothing just means they were not linked, which counts as
    // success.
    return statusOf(conn.Exec("DELETE FROM media_pennants WHERE media_id = ? AND pennant_id = ?", mediaID, pennantID));
}

Status ReorderMediaPennants(db::Connection& conn, int64_t mediaID, const std::vector<int64_t>& pennantIDs,
                            std::string& refusal) {
    if (Status s = requireRow(conn, "media", mediaID, kMediaMissing, refusal); !s) return s;
    for (size_t i = 0; i < pennantIDs.size(); ++i) {
        // The list position becomes the sort order: 7, 3, 9 get 0, 1, 2. An id that is not linked
        // changes nothing, a linked pennant left out of the list keeps its old value, and a
        // repeated id ends with its last index.
        auto r = conn.Exec("UPDATE media_pennants SET sort_order = ? WHERE media_id = ? AND pennant_id = ?",
                           static_cast<int64_t>(i), mediaID, pennantIDs[i]);
        if (!r) return r.error();
    }
    return OkStatus();
}

Result<Conversion> ConvertTagToPennant(db::Connection& conn, int64_t tagID, std::optional<Error>& createFailure) {
    Conversion out;
    auto tag = readConvertedRow(conn, "SELECT name, COALESCE(color, ?), tag_group_id FROM tags WHERE id = ?",
                                kDefaultColor, tagID);
    if (!tag) return tag.error();
    out.Found = tag->has_value();
    if (!out.Found) return out;
    const auto& [name, color, group] = **tag;
    auto inserted = conn.Exec(
        "INSERT INTO pennants (name, short_label, color, text_color, source_tag_group_id) VALUES (?, ?, ?, ?, ?)", name,
        ShortLabelFor(name), color, kDefaultTextColor, group);
    if (!inserted) {
        // Set besides the returned error so that the caller can tell a pennant that could not be
        // inserted from a failure in another step.
        createFailure = inserted.error();
        return inserted.error();
    }
    out.ID = inserted->lastInsertId;
    auto moved = handOverLinks(conn, kTagToPennant, tagID, out.ID);
    if (!moved) return moved.error();
    out.Migrated = *moved;
    return out;
}

Result<Conversion> ConvertPennantToTag(db::Connection& conn, int64_t pennantID, std::optional<Error>& createFailure) {
    Conversion out;
    auto pennant =
        readConvertedRow(conn, "SELECT name, color, source_tag_group_id FROM pennants WHERE id = ?", pennantID);
    if (!pennant) return pennant.error();
    out.Found = pennant->has_value();
    if (!out.Found) return out;
    // A copy, not a reference as in ConvertTagToPennant, because group may be filled in below.
    auto [name, color, group] = **pennant;
    if (!group) {
        auto flagGroup = flagTagGroup(conn, name);
        if (!flagGroup) return flagGroup.error();
        group = *flagGroup;
    }
    // May return an existing tag: a pennant "Beach" joins the tag "beach", which keeps its own
    // colour. As this one call both looks up and inserts, createFailure covers a failed lookup
    // too.
    auto tag = FindOrCreateTag(conn, name, NameMatch::AsciiCaseInsensitive, color);
    if (!tag) {
        createFailure = tag.error();
        return tag.error();
    }
    out.ID = *tag;
    // A known group replaces the one an existing tag has; without one the tag's group is left as
    // it is.
    if (group) {
        if (auto r = conn.Exec("UPDATE tags SET tag_group_id = ? WHERE id = ?", *group, out.ID); !r) return r.error();
    }
    auto moved = handOverLinks(conn, kPennantToTag, pennantID, out.ID);
    if (!moved) return moved.error();
    out.Migrated = *moved;
    return out;
}

Status SetOverlayLayout(db::Connection& conn, int64_t mediaID, const std::string& layout, std::string& refusal) {
    // The layout text is stored as given, without being parsed here.
    return requireOneChanged(conn.Exec("UPDATE media SET overlay_layout = ? WHERE id = ?", layout, mediaID),
                             kMediaMissing, refusal);
}

}  // namespace mavlet::library
