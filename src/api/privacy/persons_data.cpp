#include "api/privacy/persons_data.h"

#include <chrono>
#include <filesystem>
#include <sstream>

#include "api/core/or_null.h"
#include "api/core/reply.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "pdfa/icc.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

namespace fs = std::filesystem;

// What the erasure needs to know, read inside its transaction, for the files
// it removes after the commit.
struct ErasedFiles {
    std::string name;
    std::optional<std::string> facesFolder;
    std::optional<std::string> portrait;  // profile_image_path
    bool portraitShared = false;          // another person or media item names it
    bool ownPortraitShared = false;       // the same for person_<id>.jpg
    bool nameShared = false;              // another person has the same name
};

std::string portraitFile(int64_t id) { return strprintf("person_%lld.jpg", static_cast<long long>(id)); }

// The face scan names a reference folder after its person only for such names.
bool isFolderName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// "person_<digits>": the name of a person's own folder under faces, which a
// person called so must not take from the person it belongs to.
bool isPersonFolderName(const std::string& name) {
    return name.size() > 7 && name.compare(0, 7, "person_") == 0 &&
           name.find_first_not_of("0123456789", 7) == std::string::npos;
}

Result<bool> namedElsewhere(db::Connection& conn, const std::string& file, int64_t person) {
    auto n = conn.QueryInt(
        "SELECT (SELECT COUNT(*) FROM persons WHERE profile_image_path = ?1 AND id <> ?2) + "
        "(SELECT COUNT(*) FROM media WHERE thumb_path = ?1)",
        file, person);
    if (!n) return n.error();
    return n->value_or(0) > 0;
}

Status eraseRows(db::Connection& conn, int64_t id, ErasedFiles& files) {
    Status read = conn.Query(
        "SELECT faces_folder_path, profile_image_path FROM persons WHERE id = ?",
        [&](const db::Row& r) {
            files.facesFolder = r.optText(0);
            files.portrait = r.optText(1);
        },
        id);
    if (!read) return read;
    auto sameName = conn.QueryInt("SELECT COUNT(*) FROM persons WHERE name = ? AND id <> ?", files.name, id);
    if (!sameName) return sameName.error();
    files.nameShared = sameName->value_or(0) > 0;
    if (files.portrait && !files.portrait->empty()) {
        auto shared = namedElsewhere(conn, *files.portrait, id);
        if (!shared) return shared.error();
        files.portraitShared = *shared;
    }
    auto ownShared = namedElsewhere(conn, portraitFile(id), id);
    if (!ownShared) return ownShared.error();
    files.ownPortraitShared = *ownShared;

    // Milestones, person tags and the change history go with the person row
    // through their cascades.
    const char* steps[] = {
        "DELETE FROM face_embeddings WHERE media_person_id IN (SELECT id FROM media_persons WHERE person_id = ?1)",
        "DELETE FROM media_persons WHERE person_id = ?1",
        "DELETE FROM tag_suggestions WHERE person_id = ?1",
        "DELETE FROM person_group_members WHERE person_id = ?1",
        "DELETE FROM custom_field_values WHERE object_type = 'person' AND object_id = ?1",
        "DELETE FROM tags WHERE is_person_tag = 1 AND name = ?2 "
        "AND NOT EXISTS (SELECT 1 FROM persons WHERE name = ?2 AND id <> ?1)",
        "DELETE FROM persons WHERE id = ?1",
    };
    for (const char* sql : steps) {
        if (auto r = conn.Exec(sql, id, files.name); !r) return r.error();
    }
    return OkStatus();
}

// Removes a file, a link (as a link) or a folder with everything in it;
// links inside are removed, never followed. A missing entry is fine.
void removeEntry(const fs::path& path, const char* what) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) LOGF("DeletePersonAllData: failed to remove %s %s: %s", what, path.c_str(), ec.message().c_str());
}

bool strictlyInside(const fs::path& path, const fs::path& folder) {
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// A path of plain elements only: no "." or ".." and no trailing separator,
// so what it names does not depend on how the path is cleaned.
bool plainElements(const std::string& path) {
    if (path.empty() || path.back() == '/') return false;
    for (const auto& element : fs::path(path)) {
        if (element == "." || element == "..") return false;
    }
    return true;
}

// The person's faces_folder_path goes only when it lies strictly inside the
// faces folder: its parent is resolved with links, its last element is
// removed as it is (a link as a link).
void removeFacesFolderPath(const Handler& h, const std::string& stored, const fs::path& faces) {
    std::error_code ec;
    fs::path candidate;
    if (plainElements(stored)) {
        const fs::path resolved = fs::path(stored).is_absolute() ? fs::path(stored) : fs::path(h.resolvePath(stored));
        const fs::path parent = fs::weakly_canonical(resolved.parent_path(), ec);
        if (!ec) candidate = parent / resolved.filename();
    }
    if (candidate.empty() || !strictlyInside(candidate, faces)) {
        LOGF("DeletePersonAllData: failed to remove faces folder %s: %s", stored.c_str(),
             "not inside the faces folder of the data directory");
        return;
    }
    removeEntry(candidate, "faces folder");
}

void removeFiles(const Handler& h, int64_t id, const ErasedFiles& files) {
    std::error_code ec;
    const fs::path thumbs = h.cfg->ThumbDir();
    if (!files.ownPortraitShared) removeEntry(thumbs / portraitFile(id), "portrait");
    // Stored portraits are file names in the thumbnail folder; anything else
    // is not ours to remove.
    if (files.portrait && isFolderName(*files.portrait) && !files.portraitShared) {
        removeEntry(thumbs / *files.portrait, "portrait");
    }
    fs::path faces = fs::weakly_canonical(fs::path(h.cfg->DataDir) / "faces", ec);
    if (ec) faces = (fs::path(h.cfg->DataDir) / "faces").lexically_normal();
    if (files.facesFolder && !files.facesFolder->empty()) removeFacesFolderPath(h, *files.facesFolder, faces);
    removeEntry(faces / strprintf("person_%lld", static_cast<long long>(id)), "faces folder");
    if (isFolderName(files.name) && !isPersonFolderName(files.name) && !files.nameShared) {
        removeEntry(faces / files.name, "faces folder");
    }
}

std::optional<ordered_json> readPerson(db::Database& database, int64_t id) {
    std::optional<ordered_json> person;
    Status st = database.Query(
        "SELECT id, name, aliases, nickname, birthday, relationship, notes, profile_image_path, created_at "
        "FROM persons WHERE id = ?",
        [&](const db::Row& r) {
            ordered_json p;
            p["id"] = r.int64(0);
            p["name"] = r.text(1);
            p["aliases"] = orNull(r.optText(2));
            p["nickname"] = orNull(r.optText(3));
            p["birthday"] = orNull(r.optText(4));
            p["relationship"] = orNull(r.optText(5));
            p["notes"] = orNull(r.optText(6));
            p["profile_image_path"] = orNull(r.optText(7));
            p["created_at"] = r.text(8);
            person = std::move(p);
        },
        id);
    if (!st) return std::nullopt;
    return person;
}

// The person's lists, each from its own query; any failure fails the export
// rather than hand out an export that silently misses data.
struct PersonLists {
    ordered_json links = ordered_json::array(), groups = ordered_json::array(), milestones = ordered_json::array(),
                 suggestions = ordered_json::array();
};

Result<PersonLists> collectLists(db::Database& database, int64_t id) {
    PersonLists lists;
    auto& [links, groups, milestones, suggestions] = lists;
    Status st = database.Query(
        "SELECT mp.media_id, COALESCE(NULLIF(m.display_title, ''), NULLIF(m.original_name, ''), ''), "
        "COALESCE(mp.auto_tagged, 0), COALESCE(mp.confirmed, 0) "
        "FROM media_persons mp LEFT JOIN media m ON m.id = mp.media_id WHERE mp.person_id = ?",
        [&](const db::Row& r) {
            ordered_json l;
            l["media_id"] = r.int64(0);
            l["media_name"] = r.text(1);
            l["auto_tagged"] = r.int64(2) == 1;
            l["confirmed"] = r.int64(3) == 1;
            links.push_back(std::move(l));
        },
        id);
    if (st) {
        st = database.Query(
            "SELECT g.id, g.name FROM person_groups g JOIN person_group_members m ON m.group_id = g.id "
            "WHERE m.person_id = ? ORDER BY g.id",
            [&](const db::Row& r) { groups.push_back(ordered_json{{"group_id", r.int64(0)}, {"group_name", r.text(1)}}); },
            id);
    }
    if (st) {
        st = database.Query(
            "SELECT date, label FROM person_milestones WHERE person_id = ? ORDER BY date, id",
            [&](const db::Row& r) { milestones.push_back(ordered_json{{"date", r.text(0)}, {"label", r.text(1)}}); },
            id);
    }
    if (st) {
        st = database.Query(
            "SELECT media_id, confidence, status FROM tag_suggestions WHERE person_id = ? ORDER BY id",
            [&](const db::Row& r) {
                suggestions.push_back(ordered_json{
                    {"media_id", r.int64(0)}, {"confidence", r.real(1)}, {"status", r.text(2)}});
            },
            id);
    }
    if (!st) return st.error();
    return lists;
}

std::string utcText(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// A value's text as %v prints it (a text without quotes).
std::string plainText(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The output profile: the data directory's own when it loads, else the built-in one.
std::string outputProfile(const config::Config& cfg) {
    const std::string path = cfg.DataDir + "/icc/sRGB.icc";
    if (std::error_code ec; !fs::exists(path, ec)) return std::string(pdfa::EmbeddedSRGB());
    auto loaded = pdfa::LoadICCProfile(path);
    if (loaded && !loaded->empty()) return *loaded;
    return std::string(pdfa::EmbeddedSRGB());
}

}  // namespace

void DeletePersonAllData(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    ErasedFiles files;
    bool found = false;
    Status read = h.db->Query("SELECT name FROM persons WHERE id = ?", [&](const db::Row& r) {
        files.name = r.text(0);
        found = true;
    }, *id);
    if (!read) return internalError(w, "DeletePersonAllData", read.error());
    if (!found) return w.error(404, "person not found");

    bool began = false;
    // The erasure and its audit row together: no erasure goes unrecorded.
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        began = true;
        if (Status erased = eraseRows(conn, *id, files); !erased) return erased;
        return audit::InsertUnchained(
            conn, "person_data_deleted", "person", *id,
            strprintf("All data for person '%s' deleted (right to erasure)", files.name.c_str()));
    });
    if (!st) return internalError(w, began ? "DeletePersonAllData/commit" : "DeletePersonAllData/begin", st.error());

    removeFiles(h, *id, files);
    writeJSON(w, {{"status", "deleted"}, {"person", files.name}});
}

void ExportPersonData(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto person = readPerson(*h.db, *id);
    if (!person) return w.error(404, "person not found");
    auto lists = collectLists(*h.db, *id);
    if (!lists) return internalError(w, "ExportPersonData", lists.error());
    const std::string name = (*person)["name"].get<std::string>();
    // Recorded before the document is made: no export goes unrecorded.
    if (Status st = audit::InsertUnchained(*h.db, "person_data_exported", "person", *id,
                                           strprintf("Data export for person '%s' (Art. 20)", name.c_str()));
        !st)
        return internalError(w, "ExportPersonData/audit", st.error());

    ordered_json out;
    out["export_type"] = "gdpr_art20_data_portability";
    out["groups"] = lists->groups;
    out["media_count"] = lists->links.size();
    out["media_links"] = lists->links;
    out["milestones"] = lists->milestones;
    out["person"] = *person;
    out["suggestions"] = lists->suggestions;

    if (req.query("format") == "pdf") {
        pdfa::Document doc = buildAuskunftsPDF(name, out);
        doc.ICCProfile = outputProfile(*h.cfg);
        auto pdf = doc.WriteUnicode();
        if (!pdf) return internalError(w, "ExportPersonData/pdf", pdf.error());
        w.headers().set("Content-Disposition",
                        strprintf("attachment; filename=\"person_%lld_auskunft.pdf\"", static_cast<long long>(*id)));
        return w.writeText(200, "application/pdf", *pdf);
    }
    w.headers().set("Content-Disposition",
                    strprintf("attachment; filename=\"person_%lld_export.json\"", static_cast<long long>(*id)));
    writeJSON(w, out);
}

pdfa::Document buildAuskunftsPDF(const std::string& name, const ordered_json& exportObject) {
    const auto now = std::chrono::system_clock::now();
    pdfa::Document doc;
    doc.Title = "Auskunftsverfahren - " + name;
    doc.Author = "MAVLET";
    doc.Subject = "nDSG Art. 25 / DSGVO Art. 15 Data Subject Access";
    doc.Keywords = {"auskunftsverfahren", "nDSG", "DSGVO", "privacy"};
    doc.CreatedAt = std::chrono::time_point_cast<std::chrono::microseconds>(now);
    doc.CreatorTool = "MAVLET Privacy Module";
    doc.ICCProfile = std::string(pdfa::EmbeddedSRGB());
    doc.Lines = {
        "AUSKUNFTSVERFAHREN (nDSG Art. 25 / DSGVO Art. 15)",
        "",
        "Person: " + name,
        "Erstellt: " + utcText(now) + " UTC",
        "Export-Typ: " + plainText(exportObject.value("export_type", ordered_json(""))),
        "",
        "Dieses Dokument enthaelt alle im MAVLET-Archiv gespeicherten",
        "personenbezogenen Daten der oben genannten Person.",
        "",
        "Format: ISO 19005 (PDF/A-2u) - langfristig archivierbar",
        "Quelle: MAVLET lokales Medienarchiv",
        "",
        "Anzahl verknuepfter Medien: " + plainText(exportObject.value("media_count", ordered_json(0))),
    };
    if (auto person = exportObject.find("person"); person != exportObject.end()) {
        doc.Lines.push_back("");
        doc.Lines.push_back("-- Stammdaten --");
        std::istringstream record(platform::DumpJSON(*person, 2));
        for (std::string line; std::getline(record, line);) doc.Lines.push_back(line);
    }
    for (const char* line : {"", "-- Hinweis --", "Die vollstaendigen strukturierten Daten sind als",
                             "JSON-Export verfuegbar (?format=json).", "",
                             "Diese PDF-Auskunft ist fuer archivierende Stellen bestimmt."}) {
        doc.Lines.push_back(line);
    }
    return doc;
}

}  // namespace mavlet::api
