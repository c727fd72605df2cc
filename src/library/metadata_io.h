// The library's organisation data (tags, persons, markers, links, custom
// fields, saved filters, smart collections) as one JSON document's text, and
// storing the rows of such a document: the import only adds rows, keeping
// their ids.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "db/writer.h"
#include "platform/result.h"

namespace mavlet::library {

// The document: an object whose members, in ascending order of their names,
// are each of `tables` with every row and column ("[]" for a table that
// cannot be read; row members in ascending order too), "exported_at" and
// "version" (1); a line feed ends it. All tables are read in one read
// transaction, so they show the same moment. The names come from a fixed
// list, never from a request.
Result<std::string> ExportDocumentText(db::Database& database, std::span<const std::string_view> tables,
                                       const std::string& exportedAt);

struct ImportTable {
    std::string_view Name;
    std::vector<std::string_view> Columns;
};
// The tables an import stores, in import order: groups and categories before
// the rows that name them, tags, persons and fields before their links.
const std::vector<ImportTable>& ImportTables();

// One import's rows. A tag, person or custom field whose id exists here under
// another name is not stored, and neither are the document's links to it;
// the import remembers those ids from table to table.
class MetadataImport {
public:
    // Stores `rows` of `table` in one write transaction and returns how many
    // went in. Rows the database refuses (a broken constraint, a nested
    // value) and rows already here are passed over; a profile image that is
    // not a bare file name is stored as NULL.
    Result<int64_t> StoreRows(db::DBWriter& writer, const ImportTable& table, const std::vector<nlohmann::json>& rows);

private:
    std::set<int64_t>& conflictsOf(std::string_view table);

    std::set<int64_t> conflicts_[3];  // by named table with its link table
    std::set<int64_t> none_;
};

}  // namespace mavlet::library
