#include "library/metadata_io.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "applog/applog.h"
#include "db/row_refusal.h"
#include "platform/json_text.h"

namespace mavlet::library {
namespace {

using json = nlohmann::json;

// ---- export ------------------------------------------------------------------

// A text as a JSON string the way DumpJSON writes it. Plain printable ASCII
// (most cells) is quoted as it stands; anything else goes through DumpJSON,
// which escapes and replaces invalid UTF-8.
void appendString(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    });
    if (!plain) {
        out += platform::DumpJSON(json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void appendCell(std::string& out, const db::Row& r, int col) {
    switch (r.type(col)) {
        case SQLITE_INTEGER:
            out += std::to_string(r.int64(col));
            break;
        case SQLITE_FLOAT:
            out += platform::DumpJSON(json(r.real(col)));
            break;
        case SQLITE_TEXT:
            appendString(out, r.textView(col));
            break;
        case SQLITE_BLOB:
            appendString(out, r.blob(col));
            break;  // bytes as text
        default:
            out += "null";
    }
}

// Appends every row of one table with all its columns as a JSON array whose
// row objects list their members in ascending order; "[]" when the table
// cannot be read. Written as text straight into the document, so a large
// library never becomes a tree of maps.
void appendTable(std::string& out, db::Connection& c, std::string_view table) {
    const size_t start = out.size();
    out += '[';
    std::vector<int> order;         // column indexes by ascending name
    std::vector<std::string> keys;  // the quoted names with their colon
    bool first = true;
    Status st = c.Query("SELECT * FROM " + std::string(table), [&](const db::Row& r) {
        if (first) {
            keys.resize(r.columns());
            for (int col = 0; col < r.columns(); ++col) {
                order.push_back(col);
                appendString(keys[col], r.name(col));
                keys[col] += ':';
            }
            std::sort(order.begin(), order.end(), [&](int a, int b) { return r.name(a) < r.name(b); });
        }
        out += first ? "{" : ",{";
        first = false;
        for (size_t i = 0; i < order.size(); ++i) {
            if (i > 0) out += ',';
            out += keys[order[i]];
            appendCell(out, r, order[i]);
        }
        out += '}';
    });
    if (!st) {
        LOGF("Export: table %.*s not read: %s", static_cast<int>(table.size()), table.data(),
             st.error().message.c_str());
        out.resize(start);
        out += '[';
    }
    out += ']';
}

// ---- import ------------------------------------------------------------------

// Named tables whose id may already stand for another row here, and the link
// tables (with their column) that refer to them.
struct NamedLink {
    std::string_view named, link, column;
};
constexpr NamedLink kNamedLinks[] = {
    {"tags", "media_tags", "tag_id"},
    {"persons", "media_persons", "person_id"},
    {"custom_fields", "custom_field_values", "custom_field_id"},
};
static_assert(std::size(kNamedLinks) == 3, "MetadataImport keeps one set of conflicts per named table");

// A link table with an id counter of its own: the import looks for the link
// first, because an ignored insert would still advance that counter and so
// change a library that already holds every row.
bool isLinkOnly(const ImportTable& t) { return t.Name == "media_persons"; }

std::string insertSQL(const ImportTable& t) {
    std::string cols, marks, same;
    int n = 0;
    for (std::string_view c : t.Columns) {
        const std::string mark = "?" + std::to_string(++n);
        cols += (cols.empty() ? "" : ", ") + std::string(c);
        marks += (marks.empty() ? "" : ", ") + mark;
        same += (same.empty() ? "" : " AND ") + std::string(c) + " = " + mark;
    }
    const std::string head = "INSERT OR IGNORE INTO " + std::string(t.Name) + " (" + cols + ") ";
    if (isLinkOnly(t)) {
        return head + "SELECT " + marks + " WHERE NOT EXISTS (SELECT 1 FROM " + std::string(t.Name) + " WHERE " + same +
               ")";
    }
    return head + "VALUES (" + marks + ")";
}

// A profile image is a file in the data directory's portrait folder, named
// bare; any other path would let a document point the server at any file.
bool isBareFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Binds one JSON value; false for a nested array or object.
bool bindValue(db::Statement& s, int idx, const json& v) {
    if (v.is_null())
        s.bind(idx, nullptr);
    else if (v.is_boolean())
        s.bind(idx, int64_t{v.get<bool>() ? 1 : 0});
    else if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        s.bind(idx, v.get<double>());
    else if (v.is_number_integer())
        s.bind(idx, v.get<int64_t>());
    else if (v.is_number_float())
        s.bind(idx, v.get<double>());
    else if (v.is_string())
        s.bind(idx, v.get_ref<const std::string&>());
    else
        return false;
    return true;
}

// Binds the listed columns of one row object (absent ones as null).
bool bindRow(db::Statement& s, const ImportTable& t, const json& row) {
    int idx = 1;
    for (std::string_view col : t.Columns) {
        auto it = row.find(col);
        const json& v = it == row.end() ? json() : *it;
        if (col == "profile_image_path" && !(v.is_string() && isBareFileName(v.get<std::string>()))) {
            s.bind(idx++, nullptr);
            continue;
        }
        if (!bindValue(s, idx++, v)) return false;
    }
    return true;
}

const NamedLink* namedTable(std::string_view table) {
    for (const auto& n : kNamedLinks)
        if (n.named == table) return &n;
    return nullptr;
}
const NamedLink* linkTable(std::string_view table) {
    for (const auto& n : kNamedLinks)
        if (n.link == table) return &n;
    return nullptr;
}

struct TableRun {
    const ImportTable& table;
    std::set<int64_t>& conflicts;  // of this table when it is named, of its target when it is a link
    int64_t inserted = 0;
};

// True when the row's id exists here under another name: it is not
// inserted, and the document's links to that id are dropped with it.
Result<bool> conflicts(db::Connection& c, TableRun& run, const json& row) {
    auto id = row.find("id");
    if (id == row.end() || !id->is_number_integer()) return false;
    auto name = row.find("name");
    auto here = c.QueryText("SELECT name FROM " + std::string(run.table.Name) + " WHERE id = ?", id->get<int64_t>());
    if (!here) return here.error();
    if (!*here) return false;
    if (name != row.end() && name->is_string() && name->get<std::string>() == **here) return false;
    run.conflicts.insert(id->get<int64_t>());
    LOGF("Import: %.*s %lld exists here as %s; the row and its links are skipped",
         static_cast<int>(run.table.Name.size()), run.table.Name.data(), static_cast<long long>(id->get<int64_t>()),
         (*here)->c_str());
    return true;
}

bool linksConflict(const TableRun& run, const NamedLink& link, const json& row) {
    auto target = row.find(link.column);
    return target != row.end() && target->is_number_integer() && run.conflicts.count(target->get<int64_t>()) > 0;
}

Status importRows(db::Connection& c, TableRun& run, const std::vector<json>& rows) {
    auto stmt = c.Prepare(insertSQL(run.table));
    if (!stmt) return stmt.error();
    const NamedLink* named = namedTable(run.table.Name);
    const NamedLink* link = linkTable(run.table.Name);
    for (const json& row : rows) {
        if (link && linksConflict(run, *link, row)) continue;
        if (named) {
            auto clash = conflicts(c, run, row);
            if (!clash) return clash.error();
            if (*clash) continue;
        }
        const bool bound = bindRow(*stmt, run.table, row);
        if (bound) {
            auto stepped = stmt->step();
            if (stepped)
                run.inserted += c.changes();
            else if (!db::IsRowRefusal(stepped.error()))
                return stepped.error();
        }
        (void)stmt->reset();  // repeats the outcome of the step, checked
    }
    return OkStatus();
}

}  // namespace

Result<std::string> ExportDocumentText(db::Database& database, std::span<const std::string_view> tables,
                                       const std::string& exportedAt) {
    std::vector<std::string_view> names(tables.begin(), tables.end());
    names.push_back("exported_at");
    names.push_back("version");
    std::sort(names.begin(), names.end());
    auto c = database.Acquire();
    if (!c) return c.error();
    std::string text = "{";
    // One read transaction: all tables show the same moment.
    const bool inTx = (*c)->ExecScript("BEGIN").ok();
    for (std::string_view name : names) {
        if (text.size() > 1) text += ',';
        appendString(text, name);
        text += ':';
        if (name == "version")
            text += '1';
        else if (name == "exported_at")
            appendString(text, exportedAt);
        else
            appendTable(text, **c, name);
    }
    if (inTx) (void)(*c)->ExecScript("COMMIT");  // it only read; the pool ends one that stays open
    text += "}\n";
    return text;
}

const std::vector<ImportTable>& ImportTables() {
    static const std::vector<ImportTable> tables = {
        {"tag_categories", {"id", "name", "sort_order"}},
        {"tag_groups", {"id", "name", "number", "sort_order", "category_id"}},
        {"tags", {"id", "name", "tag_group_id", "color"}},
        {"person_groups", {"id", "name"}},
        {"persons", {"id", "name", "nickname", "profile_image_path"}},
        {"markers", {"id", "media_id", "timestamp_start", "label", "color"}},
        {"media_tags", {"media_id", "tag_id"}},
        {"media_persons", {"media_id", "person_id"}},
        {"custom_fields", {"id", "name", "field_type", "object_type"}},
        {"custom_field_values", {"id", "custom_field_id", "object_type", "object_id", "value"}},
        {"saved_filters", {"id", "name", "filter_json"}},
        {"smart_collections", {"id", "name", "rule_json"}},
    };
    return tables;
}

std::set<int64_t>& MetadataImport::conflictsOf(std::string_view table) {
    for (size_t i = 0; i < std::size(kNamedLinks); ++i)
        if (kNamedLinks[i].named == table || kNamedLinks[i].link == table) return conflicts_[i];
    none_.clear();
    return none_;
}

Result<int64_t> MetadataImport::StoreRows(db::DBWriter& writer, const ImportTable& table,
                                          const std::vector<json>& rows) {
    TableRun run{table, conflictsOf(table.Name)};
    Status st = writer.WriteTx([&](db::Connection& c) {
        run.inserted = 0;
        return importRows(c, run, rows);
    });
    if (!st) return st.error();
    return run.inserted;
}

}  // namespace mavlet::library
