// The rows behind XMP sidecars: what a sidecar is written from, and the
// import of a sidecar's fields, tags and persons into a media item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
#include "platform/result.h"

namespace mavlet::curation {

// The columns of a live media row that its sidecar is made of.
struct SidecarSource {
    std::string Path;  // as stored
    std::string OriginalName;
    std::optional<std::string> DisplayTitle, Notes, DateCreated, CreatedAt, Chiffre, MediaType, Language, Rights,
        Publisher;
};
Result<std::optional<SidecarSource>> LoadSidecarSource(db::Database& database, int64_t mediaID);

// What a sidecar brings into the library.
struct SidecarFields {
    std::string Title, Description, Language;  // "" for none
    std::vector<std::string> Tags;             // tag names (dc:subject)
    std::vector<std::string> Persons;          // person names (dc:contributor)
};

struct SidecarImport {
    int Fields = 0, Tags = 0, Persons = 0;
};
// Imports a sidecar at `sidecarPath` into the item with its audit row, all in
// one transaction: a failed write leaves the item as it was. Title and
// description fill only what is empty; the language always takes the
// sidecar's; a field counts whether or not its row changed. Tags and persons
// are found by exact name (the oldest of equal names) or made, and linked; a
// link that existed counts too.
Result<SidecarImport> ImportSidecar(db::DBWriter& writer, int64_t mediaID, const SidecarFields& fields,
                                    const std::string& sidecarPath);
// The batch form: the title when empty, the tags and the persons (a name
// whose look-up fails counts as not found), in one transaction. True when
// something was set or linked.
Result<bool> MergeSidecar(db::DBWriter& writer, int64_t mediaID, const SidecarFields& fields);

}  // namespace mavlet::curation
