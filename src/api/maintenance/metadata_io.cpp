#include "api/maintenance/metadata_io.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "api/core/reply.h"
#include "api/curation/attachment.h"
#include "api/maintenance/import_document.h"
#include "library/metadata_io.h"

namespace mavlet::api {
namespace {

// ---- export ------------------------------------------------------------------

// RFC 3339 in local time with the local offset ("Z" when it is zero).
std::string localRFC3339(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    long offset = tm.tm_gmtoff / 60;
    if (offset == 0) return out + "Z";
    const char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
    return out + buf;
}

// ---- import ------------------------------------------------------------------

constexpr size_t kRowsPerTransaction = 5000;

// Reads the rows of one table from their text and stores them, a few
// thousand per transaction, so other writers never wait long and only one
// batch of rows is held at a time. Adds the rows stored to `inserted`.
Status importTable(db::DBWriter& writer, library::MetadataImport& import, const library::ImportTable& table,
                   std::string_view rowsText, int64_t& inserted) {
    std::vector<json> batch;
    Status stored = OkStatus();
    auto store = [&] {
        auto n = import.StoreRows(writer, table, batch);
        batch.clear();
        if (!n)
            stored = n.error();
        else
            inserted += *n;
        return stored.ok();
    };
    const bool read = ReadImportRows(rowsText, table.Columns, [&](json&& row) {
        batch.push_back(std::move(row));
        return batch.size() < kRowsPerTransaction || store();
    });
    if (!stored) return stored;
    // The text was checked whole before: a read that stops here is a fault of this code.
    if (!read) return Error("the rows of " + std::string(table.Name) + " could not be read again");
    if (!batch.empty() && !store()) return stored;
    return OkStatus();
}

}  // namespace

void ExportMetadata(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto text = library::ExportDocumentText(*h.db, allowedExportTables, localRFC3339(std::time(nullptr)));
    if (!text) return internalError(w, "ExportMetadata", text.error());
    setAttachment(w, "velko-export.json");
    writeJSONText(w, 200, *text);
}

void ImportMetadata(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::vector<std::string_view> names;
    for (const library::ImportTable& table : library::ImportTables()) names.push_back(table.Name);
    // The body is checked whole before anything is stored: a body that is not
    // JSON, or nests too deeply, stores nothing.
    const ImportIndex doc = IndexImportDocument(req.body(), names);
    if (doc.fault) return w.error(400, *doc.fault == platform::JSONFault::TooDeep ? kJSONTooDeep : "invalid json");
    library::MetadataImport import;
    json reply = json::object();
    for (const library::ImportTable& table : library::ImportTables()) {
        auto rows = doc.arrays.find(table.Name);
        if (rows == doc.arrays.end()) continue;
        int64_t inserted = 0;
        if (Status st = importTable(h.writer, import, table, rows->second, inserted); !st) {
            return internalError(w, "ImportMetadata", st.error());
        }
        reply[std::string(table.Name)] = inserted;
    }
    writeJSON(w, reply);
}

}  // namespace mavlet::api
