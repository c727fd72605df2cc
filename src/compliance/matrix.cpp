/*
 * Turns a Markdown document into entries with a status, counts them per section and gives the
 * result as JSON. Parse first reads version and review date from the front matter, then cuts the
 * text into sections at the "## " headings and reads the pipe tables of each. The lines and
 * section bodies are views into the caller's text, while the resulting Matrix owns its strings.
 * Text that fits no pattern is passed over without an error.
 */
#include "compliance/matrix.h"

#include "platform/embed/embedded.h"

namespace mavlet::embedded {
std::span<const File> compliance();
}  // namespace mavlet::embedded

namespace mavlet::compliance {
namespace {

constexpr std::string_view kGreen = "\xF0\x9F\x9F\xA2";   // U+1F7E2
constexpr std::string_view kYellow = "\xF0\x9F\x9F\xA1";  // U+1F7E1
constexpr std::string_view kRed = "\xF0\x9F\x94\xB4";     // U+1F534
constexpr std::string_view kBlack = "\xE2\x9A\xAB";       // U+26AB

// Sections that are not categories: the legend, its notes, the document's own
// totals and the cross references.
constexpr std::string_view kSkipped[] = {"Gesamt-Statistik", "Querverweis", "Status-Ampel", "Status-Zusaetze"};

// Plain comparisons, independent of the locale: the bytes of multi-byte UTF-8 characters never
// count as blanks.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result points into the same text as the argument and copies nothing.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The lines are views, so the text must outlive them. A carriage return stays at the end of its
// line until a caller trims it.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // With "<=" the text after the last line feed counts as a line even when empty: "a\n" gives
    // "a" and "", and an empty text gives one empty line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// "## Name" or "## Name (12)": a name of ASCII letters, blanks, "&" and "-".
// A parenthesis holding anything but digits (a date) makes no heading.
std::optional<std::string> sectionName(std::string_view line) {
    // "### Name" fails here because its third character is not a blank, so deeper headings stay in
    // the body of the section above.
    if (line.substr(0, 3) != "## ") return std::nullopt;
    std::string_view rest = line.substr(3);
    while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
    if (!rest.empty() && rest.back() == ')') {
        size_t open = rest.rfind('(');
        // In "Recht (12)" the parenthesis opens at 6 after a blank at 5, the digits are the 2
        // characters from 7, and the name is the first 5 characters. Without a blank before it, or
        // with no name at all, the line is no heading.
        if (open == std::string_view::npos || open == 0 || rest[open - 1] != ' ') return std::nullopt;
        std::string_view digits = rest.substr(open + 1, rest.size() - open - 2);
        if (digits.empty()) return std::nullopt;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        rest = rest.substr(0, open - 1);
    }
    if (rest.empty()) return std::nullopt;
    // A single other character, such as a digit or an umlaut, makes the line ordinary text of the
    // section before it.
    for (char c : rest) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && c != ' ' && c != '&' && c != '-') return std::nullopt;
    }
    return std::string(trim(rest));
}

// The outer bars go first, so they yield no empty cells at the edges: "| a | b |" gives "a" and
// "b". An empty cell between two bars is kept, which holds the later columns in place.
std::vector<std::string> splitRow(std::string_view row) {
    if (!row.empty() && row.front() == '|') row.remove_prefix(1);
    if (!row.empty() && row.back() == '|') row.remove_suffix(1);
    std::vector<std::string> cells;
    size_t start = 0;
    while (true) {
        size_t bar = row.find('|', start);
        cells.emplace_back(
            trim(row.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return cells;
}

bool isNormHeader(const std::string& cell) {
    if (cell.size() != 4) return false;
    std::string lower;
    for (char c : cell) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "norm";
}

// Rows count only after a separator line, and the first line without a leading bar ends the table.
// A following table therefore needs a separator of its own.
void parseTable(const std::vector<std::string_view>& body, const std::string& category, std::vector<Entry>& out) {
    bool inTable = false;
    for (std::string_view raw : body) {
        std::string_view line = trim(raw);
        if (line.empty() || line.front() != '|') {
            inTable = false;
            continue;
        }
        // The dashes are looked for anywhere in the line, so separators with alignment colons such
        // as "|:---|" are recognised too.
        if (line.find("---") != std::string_view::npos) {
            inTable = true;
            continue;
        }
        if (!inTable) continue;  // the header row
        auto cells = splitRow(line);
        // A heading row can turn up while a table is still open, when two tables follow each other
        // without a gap; its first cell gives it away.
        if (cells.size() < 4 || isNormHeader(cells[0])) continue;
        // The fifth column is optional and reads as empty when absent.
        out.push_back(
            {cells[0], cells[1], NormalizeStatus(cells[2]), cells[3], cells.size() >= 5 ? cells[4] : "", category});
    }
}

// Only a block that starts on the very first line and is closed by a second "---" counts. A value
// may hold colons, because the line is split at the first one.
void readFrontMatter(std::string_view text, Matrix& m) {
    auto lines = splitLines(text);
    if (lines.empty() || trim(lines[0]) != "---") return;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (trim(lines[i]) == "---") return;
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim(lines[i].substr(0, colon));
        std::string_view value = trim(lines[i].substr(colon + 1));
        if (key == "version") m.Version = value;
        if (key == "review-date") m.ReviewDate = value;
    }
    // No closing line: no front matter at all.
    m.Version.clear();
    m.ReviewDate.clear();
}

// An "unknown" status raises only Total, so the single counters can add up to less than it.
void count(Cat& cat, const std::string& status) {
    ++cat.Total;
    if (status == "green")
        ++cat.Green;
    else if (status == "yellow")
        ++cat.Yellow;
    else if (status == "yellow-intentional")
        ++cat.YellowI;
    else if (status == "red")
        ++cat.Red;
    else if (status == "na")
        ++cat.NA;
}

}  // namespace

std::string NormalizeStatus(std::string_view cell) {
    cell = trim(cell);
    if (cell.starts_with(kGreen)) return "green";
    if (cell.starts_with(kYellow)) {
        // The asterisk must follow the yellow symbol directly; after a blank the status is plain
        // "yellow".
        return cell.substr(kYellow.size()).starts_with("*") ? "yellow-intentional" : "yellow";
    }
    if (cell.starts_with(kRed)) return "red";
    if (cell.starts_with(kBlack)) return "na";
    return "unknown";
}

Matrix Parse(std::string_view text) {
    Matrix m;
    readFrontMatter(text, m);

    struct Section {
        std::string name;
        std::vector<std::string_view> body;
    };
    std::vector<Section> sections;
    // Lines before the first heading, the front matter among them, belong to no section and are
    // dropped.
    for (std::string_view line : splitLines(text)) {
        if (auto name = sectionName(line)) {
            sections.push_back({*name, {}});
        } else if (!sections.empty()) {
            sections.back().body.push_back(line);
        }
    }
    for (const auto& section : sections) {
        bool skipped = false;
        for (auto name : kSkipped) skipped = skipped || section.name == name;
        if (skipped) continue;
        std::vector<Entry> rows;
        parseTable(section.body, section.name, rows);
        // A section without table rows makes no category.
        if (rows.empty()) continue;
        Cat cat{section.name};
        for (auto& row : rows) {
            // The status is counted before the move, which may leave the row's strings empty.
            count(cat, row.Status);
            m.Entries.push_back(std::move(row));
        }
        m.Categories.push_back(std::move(cat));
    }
    m.Total = static_cast<int>(m.Entries.size());
    return m;
}

Matrix Parse() {
    const auto* doc = embedded::findFile(embedded::compliance(), "matrix.md");
    return doc ? Parse(doc->data) : Matrix{};
}

nlohmann::ordered_json ToJSON(const Matrix& m) {
    using nlohmann::ordered_json;
    ordered_json out;
    out["version"] = m.Version;
    out["review_date"] = m.ReviewDate;
    out["total"] = m.Total;
    // push_back turns null into an array, so a list without elements stays null in the output.
    ordered_json cats = nullptr;
    for (const auto& c : m.Categories) {
        ordered_json j;
        j["name"] = c.Name;
        j["total"] = c.Total;
        j["green"] = c.Green;
        j["yellow"] = c.Yellow;
        j["yellow_intentional"] = c.YellowI;
        j["red"] = c.Red;
        j["na"] = c.NA;
        cats.push_back(std::move(j));
    }
    out["categories"] = std::move(cats);
    ordered_json entries = nullptr;
    for (const auto& e : m.Entries) {
        ordered_json j;
        j["norm"] = e.Norm;
        j["title"] = e.Title;
        j["status"] = e.Status;
        j["doku"] = e.Doku;
        if (!e.Evidence.empty()) j["evidence"] = e.Evidence;
        j["category"] = e.Category;
        entries.push_back(std::move(j));
    }
    out["entries"] = std::move(entries);
    return out;
}

}  // namespace mavlet::compliance
