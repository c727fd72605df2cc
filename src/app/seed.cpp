#include "app/seed.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "applog/applog.h"
#include "db/settings.h"
#include "db/writer.h"
#include "pathutil/pathutil.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace mavlet::app {
namespace {

struct Continent {
    int number;
    const char* name;
    const char* codes;
};

const Continent kContinents[] = {
    {1, "Europa",
     "AD AL AT BA BE BG BY CH CY CZ DE DK EE ES FI FR GB GD GE GR HR HU IE IS IT LI LT LU LV MC MD ME MK MT NL NO PL "
     "PT RO RS RU SE SI SK SM UA VA"},
    {2, "Afrika",
     "AO BF BI BJ BW CD CF CG CI CM CV DJ DZ EG ER ET GA GH GM GN GQ GW KE KM LR LS LY MA MG ML MR MU MW MZ NA NE NG "
     "RW SC SD SL SN SO SS ST SZ TD TG TN TZ UG YE ZA ZM ZW"},
    {3, "Asien",
     "AE AF AM AZ BD BH BN CN ID IL IN IQ IR JO JP KG KH KP KR KW KZ LA LB LK MM MN MV MY NP OM PH PK QA SA SG SY TH "
     "TJ TL TM TR TW UZ VN"},
    {4, "Nordamerika", "AG BB BS BZ CA CR CU DM DO GT HN HT JM KN LC MX NI PA SV TT US VC"},
    {5, "Suedamerika", "AR BO BR CL CO EC GY PE PY SR UY VE"},
    {6, "Ozeanien", "AU FJ FM KI MH NR NZ PG PW SB TO TV VU WS"},
};

// The new flag tag ids by country code.
using FlagTagIDs = std::map<std::string, int64_t>;

Result<int64_t> insertContinentGroup(db::Connection& conn, const Continent& c, int64_t categoryID) {
    auto group = conn.Exec("INSERT INTO tag_groups (name, number, sort_order, category_id) VALUES (?, ?, ?, ?)", c.name,
                           c.number, c.number, categoryID);
    if (!group) return group.error();
    return group->lastInsertId;
}

// Inserts the continent's flag tags in list order, going on past a failed
// insert; returns the first failure.
Status insertFlagTags(db::Connection& conn, const Continent& c, int64_t groupID, FlagTagIDs& ids) {
    Status first;
    int position = 0;
    for (const auto& code : splitString(c.codes, ' ')) {
        ++position;
        auto tag = conn.Exec(
            "INSERT INTO tags (name, tag_group_id, color, text_color, solid, sort_order) "
            "VALUES (?, ?, '#000000', '#FFFFFF', 1, ?)",
            flagOf(code) + " " + code, groupID, position);
        if (tag)
            ids[code] = tag->lastInsertId;
        else if (first)
            first = tag.error();
    }
    return first;
}

int codeCount(const Continent& c) { return static_cast<int>(splitString(c.codes, ' ').size()); }

// Inserts the six continent groups with their flag tags; returns the tag
// count. A continent whose group cannot be made is skipped; failed tag
// inserts are skipped.
int seedContinents(db::Database& database, int64_t categoryID) {
    int total = 0;
    for (const auto& c : kContinents) {
        int made = 0;
        // One transaction per continent keeps the first start quick.
        Status st = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
            auto group = insertContinentGroup(conn, c, categoryID);
            if (!group) return group.error();
            FlagTagIDs ids;
            if (Status tags = insertFlagTags(conn, c, *group, ids); !tags)
                LOGF("seedCountryFlags: flag tags of %s: %s", c.name, tags.error().message.c_str());
            made = static_cast<int>(ids.size());
            return OkStatus();
        });
        if (!st) {
            LOGF("seedCountryFlags: create group %s: %s", c.name, st.error().message.c_str());
            continue;
        }
        total += made;
    }
    return total;
}

// The country code of a tag named like a seeded flag tag ("<flag> DE") of a
// listed country; nullopt for any other name.
std::optional<std::string> flagTagCode(const std::string& name) {
    if (name.size() < 3 || name[name.size() - 3] != ' ') return std::nullopt;
    const std::string code = name.substr(name.size() - 2);
    if (name != flagOf(code) + " " + code) return std::nullopt;
    for (const auto& c : kContinents) {
        for (const auto& listed : splitString(c.codes, ' ')) {
            if (listed == code) return code;
        }
    }
    return std::nullopt;
}

// The older single-group layout as found: its groups and its flag tags.
struct OldLayout {
    std::vector<int64_t> groupIDs;
    std::vector<std::pair<int64_t, std::string>> tags;  // tag id, country code
    bool onlyFlags = true;                              // false when a tag of another name lies in it
};

Result<OldLayout> readOldLayout(db::Database& database, int64_t categoryID) {
    OldLayout old;
    Status st = database.Query(
        "SELECT id FROM tag_groups WHERE category_id = ?",
        [&](const db::Row& r) { old.groupIDs.push_back(r.int64(0)); }, categoryID);
    if (!st) return st.error();
    st = database.Query(
        "SELECT t.id, t.name FROM tags t JOIN tag_groups g ON g.id = t.tag_group_id WHERE g.category_id = ?",
        [&](const db::Row& r) {
            auto code = flagTagCode(r.text(1));
            if (code)
                old.tags.emplace_back(r.int64(0), *code);
            else
                old.onlyFlags = false;
        },
        categoryID);
    if (!st) return st.error();
    return old;
}

// Replaces the old layout by the six continents in one transaction: the
// media links of each old flag tag move to the new tag of its country, so
// nothing the user tagged is lost, or nothing changes at all.
Status migrateOldLayout(db::Database& database, int64_t categoryID, const OldLayout& old) {
    return database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        FlagTagIDs ids;
        for (const auto& c : kContinents) {
            auto group = insertContinentGroup(conn, c, categoryID);
            if (!group) return group.error().wrap(std::string("create group ") + c.name);
            if (Status st = insertFlagTags(conn, c, *group, ids); !st) return st;
        }
        for (const auto& [oldID, code] : old.tags) {
            auto moved = conn.Exec(
                "INSERT OR IGNORE INTO media_tags (media_id, tag_id, sort_order) "
                "SELECT media_id, ?, sort_order FROM media_tags WHERE tag_id = ?",
                ids.at(code), oldID);
            if (!moved) return moved.error();
            if (auto gone = conn.Exec("DELETE FROM tags WHERE id = ?", oldID); !gone) return gone.error();
        }
        for (int64_t groupID : old.groupIDs) {
            if (auto gone = conn.Exec("DELETE FROM tag_groups WHERE id = ?", groupID); !gone) return gone.error();
        }
        auto recoloured = conn.Exec("UPDATE tag_categories SET color = '#000000' WHERE id = ?", categoryID);
        return recoloured ? OkStatus() : Status(recoloured.error());
    });
}

int totalCodes() {
    int total = 0;
    for (const auto& c : kContinents) total += codeCount(c);
    return total;
}

}  // namespace

std::string flagOf(const std::string& code) {
    std::string out;
    for (char letter : code) {
        if (letter >= 'A' && letter <= 'Z') platform::AppendUTF8(out, 0x1F1E6 + static_cast<char32_t>(letter - 'A'));
    }
    return out;
}

void seedDefaults(db::Database& database) {
    auto count = database.QueryInt("SELECT COUNT(*) FROM tag_categories");
    if (!count || count->value_or(0) > 0) return;
    auto category = database.Writer().Exec("INSERT INTO tag_categories (name, sort_order) VALUES ('Standard', 1)");
    if (!category) return;
    auto group = database.Writer().Exec(
        "INSERT INTO tag_groups (name, number, sort_order, category_id) VALUES ('Standard', 1, 1, ?)",
        category->lastInsertId);
    if (!group) return;
    // The two sample tags are a convenience: without them the seeding goes on.
    if (auto tag = database.Writer().Exec(
            "INSERT INTO tags (name, tag_group_id, color) VALUES ('Standard', ?, '#7986cb')", group->lastInsertId);
        !tag)
        LOGF("seedDefaults: tag Standard: %s", tag.error().message.c_str());
    auto ungrouped =
        database.Writer().Exec("INSERT INTO tag_groups (name, number, sort_order) VALUES ('Ungrouped', 2, 2)");
    if (!ungrouped) return;
    if (auto tag = database.Writer().Exec("INSERT INTO tags (name, tag_group_id, color) VALUES ('Test', ?, '#81c784')",
                                          ungrouped->lastInsertId);
        !tag)
        LOGF("seedDefaults: tag Test: %s", tag.error().message.c_str());
    LOGF("Default categories, groups, and tags created");
    seedCountryFlags(database);
}

void seedCountryFlags(db::Database& database) {
    std::optional<int64_t> categoryID;
    std::string colour;
    // A failed look-up must not count as "none": a second layout would follow.
    Status found =
        database.Query("SELECT id, COALESCE(color, '') FROM tag_categories WHERE name = 'Flaggen' ORDER BY id LIMIT 1",
                       [&](const db::Row& r) {
                           categoryID = r.int64(0);
                           colour = r.text(1);
                       });
    if (!found) {
        LOGF("seedCountryFlags: find category: %s", found.error().message.c_str());
        return;
    }
    if (!categoryID) {
        auto created = database.Writer().Exec(
            "INSERT INTO tag_categories (name, color, sort_order) VALUES ('Flaggen', '#000000', 100)");
        if (!created) {
            LOGF("seedCountryFlags: create category: %s", created.error().message.c_str());
            return;
        }
        const int total = seedContinents(database, created->lastInsertId);
        LOGF("Seeded %d country flag tags in %d continents", total, 6);
        return;
    }
    auto groups = database.QueryInt("SELECT COUNT(*) FROM tag_groups WHERE category_id = ?", *categoryID);
    if (!groups) {
        LOGF("seedCountryFlags: count groups: %s", groups.error().message.c_str());
        return;
    }
    if (groups->value_or(0) > 1) {
        if (colour == "#000000") return;
        // Together: a failure leaves the old colours, and the next start tries again.
        Status recoloured = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
            auto tags = conn.Exec(
                "UPDATE tags SET color = '#000000', text_color = '#FFFFFF', solid = 1 "
                "WHERE tag_group_id IN (SELECT id FROM tag_groups WHERE category_id = ?)",
                *categoryID);
            if (!tags) return tags.error();
            auto category = conn.Exec("UPDATE tag_categories SET color = '#000000' WHERE id = ?", *categoryID);
            return category ? OkStatus() : Status(category.error());
        });
        if (!recoloured) {
            LOGF("seedCountryFlags: recolour flag tags: %s", recoloured.error().message.c_str());
            return;
        }
        LOGF("seedCountryFlags: updated existing flag tag colors");
        return;
    }
    auto old = readOldLayout(database, *categoryID);
    if (!old) {
        LOGF("seedCountryFlags: read old layout: %s", old.error().message.c_str());
        return;
    }
    // Tags of other names were put there by the user; replacing the group
    // would delete them with their media links.
    if (!old->onlyFlags) {
        LOGF("seedCountryFlags: category Flaggen holds tags other than country flags; left unchanged");
        return;
    }
    LOGF("seedCountryFlags: migrating old single-group structure to continents");
    if (Status st = migrateOldLayout(database, *categoryID, *old); !st) {
        LOGF("seedCountryFlags: migrate old layout: %s", st.error().message.c_str());
        return;
    }
    LOGF("Seeded %d country flag tags in %d continents", totalCodes(), 6);
}

void migrateToRelativePaths(db::Database& database, const config::Config& cfg) {
    auto flag = db::readSetting(database, "paths_migrated");
    if (flag && flag->value_or("") == "true") return;

    // One transaction: it runs beside requests, which must not change a path
    // between its read and its rewrite, and one commit is far cheaper than a
    // commit per row.
    const auto roots = cfg.MediaPaths.get();
    int converted = 0;
    Status done = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        std::vector<std::pair<int64_t, std::string>> rows;
        if (Status st = conn.Query("SELECT id, path FROM media",
                                   [&](const db::Row& r) { rows.emplace_back(r.int64(0), r.text(1)); });
            !st) {
            return st.error().wrap("query");
        }
        for (const auto& [id, path] : rows) {
            if (!pathutil::IsAbsolute(path)) continue;
            const std::string rel = pathutil::ToRelative(path, roots);
            if (rel == path) continue;
            if (auto r = conn.Exec("UPDATE media SET path = ? WHERE id = ?", rel, id); !r) return r.error();
            ++converted;
        }
        std::vector<std::pair<int64_t, std::string>> trash;
        if (conn.Query("SELECT media_id, original_path FROM trash",
                       [&](const db::Row& r) { trash.emplace_back(r.int64(0), r.text(1)); })) {
            for (const auto& [id, path] : trash) {
                if (!pathutil::IsAbsolute(path)) continue;
                const std::string rel = pathutil::ToRelative(path, roots);
                if (rel == path) continue;
                auto r = conn.Exec("UPDATE trash SET original_path = ? WHERE media_id = ?", rel, id);
                if (!r) return r.error();
            }
        }
        return db::writeSetting(conn, "paths_migrated", "true");
    });
    // A failure converts nothing; the next start tries again.
    if (!done) LOGF("Path migration not done: %s", done.error().message.c_str());
    if (done && converted > 0) LOGF("Path migration: converted %d entries to relative paths", converted);
}

}  // namespace mavlet::app
