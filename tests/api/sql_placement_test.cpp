// Handlers only read the request, call a component and write the reply: no
// string literal in the HTTP layer may hold SQL. The scan reads every source
// file under src/api/ and looks at each string literal (plain and raw),
// skipping comments and character literals.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace {

struct Literal {
    int line = 0;
    std::string text;
};

size_t skipQuoted(const std::string& src, size_t i, char quote, std::string* text) {
    for (++i; i < src.size() && src[i] != quote; ++i) {
        if (src[i] == '\\') {
            if (text) *text += src.substr(i, 2);
            ++i;
        } else if (text) {
            *text += src[i];
        }
    }
    return i + 1;
}

// The string literals of a C++ source, with the line each starts on.
std::vector<Literal> stringLiterals(const std::string& src) {
    static const std::regex rawOpen(R"re(^R"([^(\s]{0,16})\()re");
    std::vector<Literal> out;
    int line = 1;
    size_t i = 0;
    auto advanceTo = [&](size_t to) {
        for (; i < to && i < src.size(); ++i) line += src[i] == '\n';
    };
    while (i < src.size()) {
        if (src.compare(i, 2, "//") == 0) {
            advanceTo(src.find('\n', i) == std::string::npos ? src.size() : src.find('\n', i));
        } else if (src.compare(i, 2, "/*") == 0) {
            const size_t end = src.find("*/", i + 2);
            advanceTo(end == std::string::npos ? src.size() : end + 2);
        } else if (std::smatch m;
                   src[i] == 'R' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_')) &&
                   std::regex_search(src.begin() + i, src.begin() + std::min(src.size(), i + 20), m, rawOpen)) {
            const size_t body = i + m.length(0);
            const std::string close = ")" + m[1].str() + "\"";
            const size_t end = src.find(close, body);
            out.push_back({line, src.substr(body, end - body)});
            advanceTo(end == std::string::npos ? src.size() : end + close.size());
        } else if (src[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1])))) {
            advanceTo(skipQuoted(src, i, '\'', nullptr));  // not a digit separator
        } else if (src[i] == '"') {
            Literal lit{line, ""};
            advanceTo(skipQuoted(src, i, '"', &lit.text));
            out.push_back(std::move(lit));
        } else {
            ++i;
            line += src[i - 1] == '\n';
        }
    }
    return out;
}

// A statement starts with its verb; a fragment of one (a condition, an order)
// holds at least two clause words.
bool holdsSQL(const std::string& text) {
    static const std::regex verb(
        R"(^\s*(SELECT|INSERT|UPDATE|DELETE|WITH|REPLACE|PRAGMA|CREATE|DROP|ALTER|BEGIN|COMMIT|ROLLBACK|SAVEPOINT|RELEASE)\s)");
    static const std::regex clause(
        R"(\b(FROM|WHERE|JOIN|VALUES|ORDER BY|GROUP BY|LIMIT|SET|AND|OR|IN|IS NULL|IS NOT NULL|LIKE|DESC|ASC|COALESCE|COUNT)\b)");
    if (std::regex_search(text, verb)) return true;
    auto words = std::sregex_iterator(text.begin(), text.end(), clause);
    return std::distance(words, std::sregex_iterator()) >= 2;
}

TEST(SQLPlacement, StringLiteralsDetectSQLAndNothingElse) {
    const std::pair<const char*, bool> cases[] = {
        {"SELECT id FROM media WHERE id = ?", true},
        {" AND deleted_at IS NULL", true},
        {"created_at DESC, id DESC", true},
        {"UPDATE media SET rating = ? WHERE id = ?", true},
        {"DELETE", false},  // an HTTP method
        {"media not found", false},
        {"invalid id", false},
        {"Select a folder", false},
    };
    for (const auto& [text, sql] : cases) EXPECT_EQ(holdsSQL(text), sql) << text;

    const std::string src =
        "// \"SELECT x FROM y WHERE z\"\nint a = 1'000;\nauto q = R\"(SELECT 1\n FROM t)\";\n"
        "/* \"DELETE FROM t\" */ auto s = \"x \\\" y\"; char c = '\"';\nauto t = \"WHERE a AND b\";";
    const auto lits = stringLiterals(src);
    ASSERT_EQ(lits.size(), 3u);
    EXPECT_EQ(lits[0].line, 3);
    EXPECT_EQ(lits[0].text, "SELECT 1\n FROM t");
    EXPECT_EQ(lits[1].text, "x \\\" y");
    EXPECT_EQ(lits[2].line, 6);
}

// Handlers read the request, call a component and write the reply: no
// string literal under src/api/ holds SQL.
TEST(SQLPlacement, NoStringLiteralUnderTheHTTPLayerHoldsSQL) {
    const std::filesystem::path src = std::filesystem::path(mavlet::test::SourceDir()) / "src";
    ASSERT_TRUE(std::filesystem::is_directory(src / "api")) << src;
    std::string found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(src / "api")) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".inc")) continue;
        const std::string rel = std::filesystem::relative(entry.path(), src.parent_path()).string();
        for (const Literal& lit : stringLiterals(mavlet::test::readFile(entry.path().string()))) {
            if (holdsSQL(lit.text))
                found += "  " + rel + ":" + std::to_string(lit.line) + ": " + lit.text.substr(0, 80) + "\n";
        }
    }
    EXPECT_TRUE(found.empty()) << "SQL under the HTTP layer; move it into a component:\n" << found;
}

}  // namespace
