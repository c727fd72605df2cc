// Every write goes through the database's writer. The compiler sees to most
// of it: a Database has neither an Exec nor a Transaction of its own. This
// scan of the sources sees to the rest, the transactions begun on a leased
// connection: outside the database component only the duplicate scan's
// pairs, which need the foreign-key check off on their own connection, are
// written that way.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;

// The source without its line comments, which may name the calls they explain.
std::string withoutLineComments(const std::string& src) {
    static const std::regex comment(R"(//[^\n]*)");
    return std::regex_replace(src, comment, "");
}

struct Rule {
    const char* what;
    std::regex pattern;
    std::set<std::string> allowed;  // files relative to src/
};

TEST(WritePath, OnlyTheDuplicatePairsAreWrittenOnAConnectionOfTheirOwn) {
    const fs::path src = fs::path(mavlet::test::SourceDir()) / "src";
    ASSERT_TRUE(fs::is_directory(src / "db")) << src;
    const Rule rules[] = {
        {"a transaction on a held connection (db::RunTransaction)",
         std::regex(R"(\bRunTransaction\()"),
         {"duplicates/scan.cpp"}},
        {"a write transaction begun by hand", std::regex(R"("BEGIN IMMEDIATE)"), {}},
    };
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        const std::string rel = fs::relative(entry.path(), src).string();
        if (rel.rfind("db/", 0) == 0) continue;
        const std::string text = withoutLineComments(mavlet::test::readFile(entry.path().string()));
        for (const Rule& rule : rules) {
            if (std::regex_search(text, rule.pattern) && !rule.allowed.count(rel)) found[rel] += rule.what;
        }
    }
    std::string report;
    for (const auto& [file, what] : found) report += "  src/" + file + ": " + what + "\n";
    EXPECT_TRUE(report.empty()) << "writes outside Database::Writer(); use its WriteTx or Exec:\n" << report;
}

}  // namespace
