#include "api/privacy/persons_data.h"

#include <chrono>
#include <filesystem>
#include <sstream>

#include "api/core/or_null.h"
#include "api/core/reply.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "library/person_portraits.h"
#include "library/persons_data.h"
#include "pdfa/icc.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

namespace fs = std::filesystem;

using library::ErasedPerson;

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

// Removes a file, a link (as a link) or a folder with everything in it;
// links inside are removed, never followed. A missing entry is fine. false
// when it could not be removed.
bool removeEntry(const fs::path& path, const char* what) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) LOGF("DeletePersonAllData: failed to remove %s %s: %s", what, path.c_str(), ec.message().c_str());
    return !ec;
}

// Whether anything (a link as a link) is there.
bool somethingAt(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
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
// removed as it is (a link as a link). Anywhere else (under a media root,
// say) it may hold more than the person's pictures and is not removed on a
// guess. Returns the path when something stays there.
std::optional<std::string> removeFacesFolderPath(const Handler& h, const std::string& stored, const fs::path& faces) {
    std::error_code ec;
    const fs::path resolved = fs::path(stored).is_absolute() ? fs::path(stored) : fs::path(h.resolvePath(stored));
    fs::path candidate;
    if (plainElements(stored)) {
        const fs::path parent = fs::weakly_canonical(resolved.parent_path(), ec);
        if (!ec) candidate = parent / resolved.filename();
    }
    if (candidate.empty() || !strictlyInside(candidate, faces)) {
        if (!somethingAt(resolved)) return std::nullopt;
        LOGF("DeletePersonAllData: failed to remove faces folder %s: %s", resolved.c_str(),
             "not inside the faces folder of the data directory, left in place");
        return resolved.string();
    }
    if (!removeEntry(candidate, "faces folder")) return candidate.string();
    return std::nullopt;
}

// Removes the person's files; returns the face folders that stay.
std::vector<std::string> removeFiles(const Handler& h, int64_t id, const ErasedPerson& files) {
    std::error_code ec;
    const fs::path thumbs = h.cfg->ThumbDir();
    if (!files.OwnPortraitShared) removeEntry(thumbs / library::PortraitFileName(id), "portrait");
    // Stored portraits are file names in the thumbnail folder; anything else
    // is not ours to remove.
    if (files.Portrait && isFolderName(*files.Portrait) && !files.PortraitShared) {
        removeEntry(thumbs / *files.Portrait, "portrait");
    }
    fs::path faces = fs::weakly_canonical(fs::path(h.cfg->DataDir) / "faces", ec);
    if (ec) faces = (fs::path(h.cfg->DataDir) / "faces").lexically_normal();
    std::vector<std::string> left;
    if (files.FacesFolder && !files.FacesFolder->empty()) {
        if (auto stays = removeFacesFolderPath(h, *files.FacesFolder, faces)) left.push_back(std::move(*stays));
    }
    std::vector<fs::path> own = {faces / strprintf("person_%lld", static_cast<long long>(id))};
    if (isFolderName(files.Name) && !isPersonFolderName(files.Name) && !files.NameShared) {
        own.push_back(faces / files.Name);
    }
    for (const auto& folder : own) {
        if (!removeEntry(folder, "faces folder")) left.push_back(folder.string());
    }
    return left;
}

ordered_json toJSON(const library::PersonRecord& p) {
    ordered_json j;
    j["id"] = p.ID;
    j["name"] = p.Name;
    j["aliases"] = orNull(p.Aliases);
    j["nickname"] = orNull(p.Nickname);
    j["birthday"] = orNull(p.Birthday);
    j["relationship"] = orNull(p.Relationship);
    j["notes"] = orNull(p.Notes);
    j["profile_image_path"] = orNull(p.ProfileImagePath);
    j["created_at"] = p.CreatedAt;
    return j;
}

ordered_json toJSON(const library::PersonMediaLink& l) {
    ordered_json j;
    j["media_id"] = l.MediaID;
    j["media_name"] = l.MediaName;
    j["auto_tagged"] = l.AutoTagged;
    j["confirmed"] = l.Confirmed;
    return j;
}

ordered_json toJSON(const library::PersonGroupEntry& g) {
    return ordered_json{{"group_id", g.GroupID}, {"group_name", g.GroupName}};
}

ordered_json toJSON(const library::PersonMilestone& m) { return ordered_json{{"date", m.Date}, {"label", m.Label}}; }

ordered_json toJSON(const library::PersonSuggestion& s) {
    return ordered_json{{"media_id", s.MediaID}, {"confidence", s.Confidence}, {"status", s.Status}};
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
    auto name = library::PersonName(*h.db, *id);
    if (!name) return internalError(w, "DeletePersonAllData", name.error());
    if (!*name) return w.error(404, "person not found");

    ErasedPerson files;
    bool began = false;
    // The erasure and its audit row together: no erasure goes unrecorded.
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        began = true;
        auto erased = library::ErasePersonRows(conn, *id, **name);
        if (!erased) return erased.error();
        files = std::move(*erased);
        return audit::InsertUnchained(
            conn, "person_data_deleted", "person", *id,
            strprintf("All data for person '%s' deleted (right to erasure)", files.Name.c_str()));
    });
    if (!st) return internalError(w, began ? "DeletePersonAllData/commit" : "DeletePersonAllData/begin", st.error());

    // A face folder that stays is named in the reply: the rows are gone,
    // but "deleted" would hide pictures of the person left on disk.
    const std::vector<std::string> left = removeFiles(h, *id, files);
    if (left.empty()) return writeJSON(w, {{"status", "deleted"}, {"person", files.Name}});
    writeJSON(w, {{"status", "deleted_folders_left"}, {"person", files.Name}, {"folders_left", left}});
}

void ExportPersonData(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto person = library::ReadPersonRecord(*h.db, *id);
    if (!person) return w.error(404, "person not found");
    auto lists = library::CollectPersonLists(*h.db, *id);
    if (!lists) return internalError(w, "ExportPersonData", lists.error());
    const std::string& name = person->Name;
    // Recorded before the document is made: no export goes unrecorded.
    Status recorded = h.writer.WriteTx([&](db::Connection& conn) {
        return audit::InsertUnchained(conn, "person_data_exported", "person", *id,
                                      strprintf("Data export for person '%s' (Art. 20)", name.c_str()));
    });
    if (!recorded) return internalError(w, "ExportPersonData/audit", recorded.error());

    ordered_json out;
    out["export_type"] = "gdpr_art20_data_portability";
    out["groups"] = listJSON(lists->Groups, toJSON);
    out["media_count"] = lists->Links.size();
    out["media_links"] = listJSON(lists->Links, toJSON);
    out["milestones"] = listJSON(lists->Milestones, toJSON);
    out["person"] = toJSON(*person);
    out["suggestions"] = listJSON(lists->Suggestions, toJSON);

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
        // Printed as text: names and notes read as they were given.
        std::istringstream record(platform::DumpPlainJSON(*person, 2));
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
