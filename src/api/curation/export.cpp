/*
 * Turns a list of media ids, or the whole live library, into a ZIP that is sent while it is being
 * built. ExportZIP loads the rows and refuses bad requests while an error reply is still possible,
 * then opens the stream and writes metadata.json, followed by the media files one after another.
 * loadItems marks a file that is not to be read by an empty absPath, and the Copy value from
 * addFile tells the loop whether to go on or to stop.
 */
#include "api/curation/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "api/core/reply.h"
#include "api/curation/attachment.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "curation/export.h"
#include "filenames/filenames.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "zipstream/writer.h"

namespace mavlet::api {
namespace {

// ExportZIP allocates one buffer of this size, 1,048,576 bytes, and lends it to each addFile call,
// so memory use does not grow with the size of the files.
constexpr size_t kCopyBuffer = 1 << 20;

struct ExportItem {
    int64_t id = 0;
    std::string filename;
    std::string originalName;
    std::string title, notes, dateCreated, colorLabel;  // left out when empty
    int64_t rating = 0;
    bool favorite = false, organized = false;
    std::string mediaType;
    std::vector<std::string> tags, persons;
    std::string absPath;  // its real path; empty when it is not to be read
};

// ordered_json keeps the order of insertion, so the keys appear in the file as they are set here.
// Empty texts and lists get no key, while rating, favorite and organized are written even when
// they are 0 or false.
ordered_json itemJSON(const ExportItem& it) {
    ordered_json j;
    j["id"] = it.id;
    j["filename"] = it.filename;
    j["original_name"] = it.originalName;
    if (!it.title.empty()) j["title"] = it.title;
    if (!it.notes.empty()) j["notes"] = it.notes;
    j["rating"] = it.rating;
    j["favorite"] = it.favorite;
    j["organized"] = it.organized;
    j["media_type"] = it.mediaType;
    if (!it.dateCreated.empty()) j["date_created"] = it.dateCreated;
    if (!it.colorLabel.empty()) j["color_label"] = it.colorLabel;
    if (!it.tags.empty()) j["tags"] = it.tags;
    if (!it.persons.empty()) j["persons"] = it.persons;
    return j;
}

std::string lastElement(const std::string& stored) {
    const size_t slash = stored.find_last_of('/');
    return slash == std::string::npos ? stored : stored.substr(slash + 1);
}

// The result has to fit buf with its final zero, as strftime leaves the content undefined
// otherwise; the two formats in use need 20 and 15 characters. A "Z" in the format is plain text,
// so it is true only with local set to false.
std::string timeText(const char* format, bool local) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (local)
        localtime_r(&now, &parts);
    else
        gmtime_r(&now, &parts);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &parts);
    return buf;
}

// The chosen live rows in ascending id, with their tags and persons.
Result<std::vector<ExportItem>> loadItems(Handler& h, bool all, const std::vector<int64_t>& ids) {
    auto rows = curation::LoadExportRows(*h.db, all, ids);
    if (!rows) return rows.error();
    std::vector<ExportItem> items;
    items.reserve(rows->size());
    for (auto& r : *rows) {
        ExportItem it;
        it.id = r.ID;
        it.filename = lastElement(r.Path);
        // A file outside the media roots is left out of the archive.
        const auto file = h.mediaFile(r.Path);
        // The empty path makes addFile skip the file; the item is still described in
        // metadata.json.
        it.absPath = file ? *file : std::string();
        it.originalName = std::move(r.OriginalName);
        it.title = std::move(r.Title);
        it.notes = std::move(r.Notes);
        it.rating = r.Rating;
        it.favorite = r.Favorite;
        it.organized = r.Organized;
        it.mediaType = std::move(r.MediaType);
        it.dateCreated = std::move(r.DateCreated);
        it.colorLabel = std::move(r.ColorLabel);
        it.tags = std::move(r.Tags);
        it.persons = std::move(r.Persons);
        items.push_back(std::move(it));
    }
    return items;
}

std::string metadataText(const std::vector<ExportItem>& items) {
    ordered_json doc;
    // The description is complete before a media file is opened, so the count includes items whose
    // file is skipped later.
    doc["count"] = items.size();
    doc["exported_at"] = timeText("%Y-%m-%dT%H:%M:%SZ", false);
    ordered_json list = ordered_json::array();
    for (const auto& it : items) list.push_back(itemJSON(it));
    doc["items"] = std::move(list);
    return platform::DumpJSON(doc, 2) + "\n";
}

enum class Copy { Done, SkippedFile, OutputGone };

// Adds one file as "media/<name>", reading at most the size it had when
// opened; a read error ends the entry where the copy stopped.
Copy addFile(zipstream::Writer& zip, const ExportItem& it, std::vector<char>& buf) {
    if (it.absPath.empty()) return Copy::SkippedFile;
    int fd = ::open(it.absPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Copy::SkippedFile;
    struct stat st;
    // Type and size come from the open descriptor, so they belong to the very file that is copied,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Copy::SkippedFile;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (!zip.BeginEntry("media/" + it.filename, size)) {
        ::close(fd);
        return Copy::OutputGone;
    }
    uint64_t copied = 0;
    Copy result = Copy::Done;
    while (copied < size) {
        // Capped at what is left of size, so a file that grows adds nothing beyond it. 1,572,864
        // bytes take a read of up to 1,048,576 and then one of 524,288; short reads only add
        // rounds.
        const ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size - copied)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) LOGF("ExportZIP: copy error for %s: %s", it.filename.c_str(), errnoText(errno).c_str());
            break;  // a file that shrank ends here too
        }
        if (Status wrote = zip.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !wrote) {
            result = Copy::OutputGone;
            break;
        }
        copied += static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (result == Copy::Done && !zip.EndEntry()) result = Copy::OutputGone;
    return result;
}

}  // namespace

void ExportZIP(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::vector<int64_t> ids;
    bool all = false;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("ids", ids).get("all", all); }, "invalid request"))
        return;
    // The message spells out the limit, so it has to change together with kMaxExportItems.
    if (ids.size() > kMaxExportItems) return w.error(400, "too many items (max 10000)");
    if (!all && ids.empty()) return w.error(400, "no items specified");
    auto items = loadItems(h, all, ids);
    if (!items) return internalError(w, "ExportZIP/query", items.error());
    if (items->empty()) return w.error(404, "no items found");
    // An entry name with a control character would reach the unpacking
    // system cut or garbled.
    for (const auto& it : *items) {
        if (filenames::hasControlCharacter(it.filename)) {
            return w.error(400,
                           strprintf("%s (id %lld)", filenames::kControlCharacterError, static_cast<long long>(it.id)));
        }
    }

    // The checks that answer with an error stand above this point: once startStream has sent the
    // 200, a failure can only cut the archive short.
    w.headers().set("Content-Type", "application/zip");
    setAttachment(w, "mavlet-export-" + timeText("%Y%m%d-%H%M%S", true) + ".zip");
    if (!w.startStream(200)) return;

    zipstream::Writer zip([&](std::string_view bytes) { return w.writeChunk(bytes); });
    if (!zip.AddBytes("metadata.json", metadataText(*items))) return;
    std::vector<char> buf(kCopyBuffer);
    for (const auto& it : *items) {
        // A skipped file leaves the rest of the archive intact. When the output is gone the
        // handler returns at once, without the audit row and without finishing the archive.
        if (addFile(zip, it, buf) == Copy::OutputGone) return;
    }
    // The archive is on its way already: a record that cannot be stored is
    // logged, and an unfinished archive shows as broken to the client.
    if (Status st = audit::InsertUnchained(*h.db, "export_zip", "media", 0,
                                           strprintf("Exported %zu items as ZIP", items->size()));
        !st)
        LOGF("ExportZIP: audit row not stored: %s", st.error().message.c_str());
    (void)zip.Finish();
}

}  // namespace mavlet::api
