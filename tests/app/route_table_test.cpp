// Self-check of the route table data and of the OpenAPI document built from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#define MAVLET_OPENAPI_GEN_NO_MAIN
#include "tools/openapi_gen.cpp"

namespace {

// The function column as it is written (the router's own test checks what it
// binds).
struct RouteSpec {
    // Holds the verb in capitals, or "ANY" for the three static trees.
    std::string method;
    std::string path;
    // The group name. It is empty exactly for the rows whose function is nullptr, which
    // PathsLieWhereTheirRouterServes checks.
    std::string tag;
    std::string name;
    // The text of the function argument, made by #fn in the macro below, so it compares as a
    // string such as "api::ListMedia" or "nullptr" and binds to no function here.
    std::string fn;
    // Either empty or "heavy"; ExactlyTheSevenHeavyRoutes rejects any other value.
    std::string wrap;
    std::string needs;
};

// The table is filled on the first call by expanding each ROUTE row into one initializer, so an
// index is the row's place in the include. Every call returns the same vector, which lets callers
// take begin() and end() from separate calls and keep references to rows.
const std::vector<RouteSpec>& routes() {
    static const std::vector<RouteSpec> table = {
#define ROUTE(method, path, tag, name, fn, wrap, needs) RouteSpec{method, path, tag, name, #fn, wrap, needs},
#include "app/route_table.inc"
    };
    return table;
}

// The static trees and the web UI have no function of their own.
bool isSpecialForm(const RouteSpec& r) { return r.fn == "nullptr"; }

bool isRootStaticTree(const RouteSpec& r) { return isSpecialForm(r) && r.name != "ServeFrontend"; }

// The root router serves the token exchange and every path outside /api/; the
// rest goes to the /api sub-router.
bool onRootRouter(const RouteSpec& r) { return r.path == "/api/auth" || !r.path.starts_with("/api/"); }

// Splits a path at its slashes, skipping the leading one: "/api/media/{id}" gives "api", "media",
// "{id}". The loop runs while start <= size, so a trailing slash yields a last empty segment: for
// "/a/" the second round starts at 3, the size, and pushes "". A double slash yields an empty
// segment too, and the parameter test relies on both to reject such paths.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The five root rows are /api/auth, the three static trees and the web UI. A new API route raises
// the total and the last count here, its group's count below, and the totals used further down.
TEST(RouteTable, CountsSplitIntoRootAndApiSubRouter) {
    size_t root = 0;
    for (const RouteSpec& r : routes()) root += onRootRouter(r) ? 1 : 0;
    EXPECT_EQ(routes().size(), 301u);
    EXPECT_EQ(root, 5u);
    EXPECT_EQ(routes().size() - root, 296u);
}

// The groups, run by run in file order, are the registration order: the token
// exchange, the groups of the /api sub-router with their route counts, then
// the rest of the root router, which has no group.
TEST(RouteTable, GroupsInOrderWithTheirCounts) {
    // The counts add up to 301, the size of the table. "Auth" stands twice because the token
    // exchange comes first, on the root router, while the other 15 Auth routes form a run between
    // Privacy and Update.
    const std::vector<std::pair<std::string, size_t>> expected = {
        {"Auth", 1},      {"Media", 58},     {"Fixity", 5},   {"Orphans", 2}, {"NSFW", 3},   {"Faces", 8},
        {"Pennants", 10}, {"Tags", 13},      {"Persons", 22}, {"Studios", 5}, {"Groups", 9}, {"Duplicates", 3},
        {"Chiffre", 3},   {"Face Scan", 15}, {"Trash", 6},    {"Backup", 4},  {"Bulk", 17},  {"Collections", 9},
        {"Settings", 17}, {"Admin", 11},     {"Privacy", 12}, {"Auth", 15},   {"Update", 2}, {"AI", 34},
        {"System", 13},   {"", 4},
    };
    // A new run starts whenever the tag differs from that of the row before. A row placed among
    // another group's rows therefore splits that group into two entries and fails the comparison,
    // which a plain count per tag would not show.
    std::vector<std::pair<std::string, size_t>> runs;
    for (const RouteSpec& r : routes()) {
        if (runs.empty() || runs.back().first != r.tag) runs.emplace_back(r.tag, 0);
        ++runs.back().second;
    }
    EXPECT_EQ(runs, expected);
}

// Every row names its function by the operation's name (first letter raised):
// api::<Name>, or app::<Name> for the two documentation routes of
// src/app/routes.cpp; one name, one function.
TEST(RouteTable, EachRowNamesTheFunctionOfItsOperation) {
    // regex_match must cover the whole text, so a lambda, a cast or another namespace in the
    // function column fails.
    const std::regex form(R"((api|app)::[A-Z][A-Za-z0-9]*|nullptr)");
    std::map<std::string, std::string> fnOf;
    size_t special = 0;
    for (const RouteSpec& r : routes()) {
        EXPECT_TRUE(std::regex_match(r.fn, form)) << r.fn;
        // emplace keeps an entry that is already there and returns it. The second row of a shared
        // name, such as FullAnalyze, is thus compared with the function of the first, while a new
        // name is compared with itself and passes.
        auto first = fnOf.emplace(r.name, r.fn).first;
        EXPECT_EQ(first->second, r.fn) << r.name;
        if (isSpecialForm(r)) {
            ++special;
            // The name of such a row is a folder or the web UI, not an operation, so no function
            // name can be derived from it.
            continue;
        }
        // This has to stop the test, because the first letter is overwritten two lines further on.
        ASSERT_FALSE(r.name.empty()) << r.path;
        std::string expected = r.name;
        // For example "exchangeToken" becomes "ExchangeToken", and with the prefix
        // "api::ExchangeToken". The cast to unsigned char is needed because toupper is undefined
        // for negative char values.
        expected[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(expected[0])));
        const bool docs = r.path.starts_with("/api/docs");
        EXPECT_EQ(r.fn, (docs ? "app::" : "api::") + expected) << r.method << " " << r.path;
    }
    EXPECT_EQ(special, 4u);
}

// The objects beyond the handler that the functions work on, by count.
TEST(RouteTable, NeedsNameKnownObjects) {
    // These counts also add up to 301. AI has 34 routes but only 32 need "ai", so the checks below
    // go one way: the need implies the group, not the group the need. /api/ai/models/registry, for
    // one, is in the AI group and needs nothing.
    const std::map<std::string, size_t> expected = {
        {"", 258}, {"ai", 32}, {"faceScan", 5}, {"updater", 2}, {"keys", 1}, {"tokens", 3},
    };
    std::map<std::string, size_t> counts;
    for (const RouteSpec& r : routes()) {
        // An unknown need gets a key of its own here, so a misspelt value fails the comparison of
        // the maps at the end.
        ++counts[r.needs];
        if (isSpecialForm(r)) {
            EXPECT_EQ(r.needs, "") << r.path;
        }
        // The AI handler's routes are those of the AI sub-router, the face
        // scanner's those of the face scan.
        if (r.needs == "ai") {
            EXPECT_EQ(r.tag, "AI") << r.path;
        }
        if (r.needs == "faceScan") {
            EXPECT_TRUE(r.path.starts_with("/api/face-scan/")) << r.path;
        }
        if (r.needs == "updater") {
            EXPECT_EQ(r.tag, "Update") << r.path;
        }
    }
    EXPECT_EQ(counts, expected);
}

// The key is the pair, so one path may carry several methods. SpotChecksByRoute depends on this,
// since it takes the first row that matches.
TEST(RouteTable, NoDuplicateMethodAndPath) {
    std::set<std::pair<std::string, std::string>> seen;
    for (const RouteSpec& r : routes()) {
        EXPECT_TRUE(seen.emplace(r.method, r.path).second) << r.method << " " << r.path;
    }
}

// The web UI falls into the second branch: it is a special form, but it is registered as GET.
TEST(RouteTable, MethodsAreKnownAndAnyOnlyForStaticTrees) {
    const std::set<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    for (const RouteSpec& r : routes()) {
        if (isRootStaticTree(r)) {
            EXPECT_EQ(r.method, "ANY") << r.path;
        } else {
            EXPECT_TRUE(methods.count(r.method)) << r.method << " " << r.path;
        }
    }
}

TEST(RouteTable, PathsLieWhereTheirRouterServes) {
    for (const RouteSpec& r : routes()) {
        ASSERT_TRUE(r.path.starts_with("/")) << r.path;
        // Outside /api/ lie only the static trees and the web UI, which have no group.
        EXPECT_EQ(r.path.starts_with("/api/"), !isSpecialForm(r)) << r.path;
        // Compared as two booleans, so it fails both for an API route without a group and for a
        // static tree with one.
        EXPECT_EQ(r.tag.empty(), isSpecialForm(r)) << r.path;
        if (r.tag == "AI") {
            EXPECT_TRUE(r.path.starts_with("/api/ai/")) << r.path;
            EXPECT_EQ(r.tag, "AI") << r.path;
        } else if (r.path.starts_with("/api/ai/")) {
            // Only the incident report sits under /api/ai/ outside the AI sub-router.
            EXPECT_EQ(r.method + " " + r.path, "POST /api/ai/incident");
        }
    }
}

TEST(RouteTable, ParametersAreWholeSegmentsWithKnownNames) {
    // Names are compared with their case, so "tagId" and "tagID" are separate entries. A route
    // with a new parameter name needs an entry here.
    const std::set<std::string> names = {"id",      "mediaId",  "tagId",     "tagID",       "personId",
                                         "entryId", "markerID", "pennantId", "milestoneId", "name",
                                         "slot",    "key",      "type",      "objectType",  "objectId"};
    // Matches one segment as a whole and captures the name between the braces: "{id}" gives "id".
    const std::regex param(R"(\{([A-Za-z]+)\})");
    for (const RouteSpec& r : routes()) {
        std::vector<std::string> segs = segments(r.path);
        for (size_t i = 0; i < segs.size(); ++i) {
            const std::string& seg = segs[i];
            EXPECT_FALSE(seg.empty()) << r.path;
            std::smatch m;
            if (std::regex_match(seg, m, param)) {
                EXPECT_TRUE(names.count(m[1])) << r.path;
            } else {
                // Reached when the segment is not exactly one parameter, so something like
                // "{id}.jpg" or "{tag_id}" fails on its braces.
                EXPECT_EQ(seg.find_first_of("{}"), std::string::npos) << r.path;
            }
            if (seg.find('*') != std::string::npos) {
                EXPECT_EQ(seg, "*") << r.path;
                EXPECT_EQ(i + 1, segs.size()) << r.path;
                EXPECT_TRUE(isSpecialForm(r)) << r.path;
            }
        }
    }
}

TEST(RouteTable, SpecialFormsNameTheirTree) {
    const std::set<std::string> forms = {"thumbs", "previews", "trickplay", "ServeFrontend"};
    std::set<std::string> found;
    for (const RouteSpec& r : routes()) {
        if (isSpecialForm(r)) found.insert(r.name);
        // A static tree serves the folder of the data directory its name gives.
        if (isRootStaticTree(r)) {
            EXPECT_EQ(r.path, "/" + r.name + "/*");
        }
    }
    EXPECT_EQ(found, forms);
}

TEST(RouteTable, ExactlyTheSevenHeavyRoutes) {
    // The method belongs to the key: the export is the only GET among them. The OpenAPI tests
    // expect the same number of operations to list a 429 reply, so the two change together.
    const std::set<std::pair<std::string, std::string>> heavy = {
        {"POST", "/api/media/{id}/clip"},       {"POST", "/api/media/{id}/convert-mp4"},
        {"POST", "/api/duplicates/scan"},       {"GET", "/api/export"},
        {"POST", "/api/thumbnails/regenerate"}, {"POST", "/api/previews/regenerate"},
        {"POST", "/api/trickplay/regenerate"},
    };
    std::set<std::pair<std::string, std::string>> found;
    for (const RouteSpec& r : routes()) {
        ASSERT_TRUE(r.wrap.empty() || r.wrap == "heavy") << r.wrap;
        if (r.wrap == "heavy") found.emplace(r.method, r.path);
    }
    EXPECT_EQ(found, heavy);
}

TEST(RouteTable, SpotChecksByPosition) {
    struct Case {
        size_t index;
        const char* method;
        const char* path;
        const char* tag;
        const char* name;
        const char* fn;
    };
    // The indexes sit at the edges of the groups: 58 is the last of the 58 Media rows that start
    // at 1, 296 the last row of the /api sub-router, and 297 to 300 the rest of the root router.
    // Inserting a row shifts every index after it.
    const Case cases[] = {
        {0, "GET", "/api/auth", "Auth", "exchangeToken", "api::ExchangeToken"},
        {1, "GET", "/api/media", "Media", "ListMedia", "api::ListMedia"},
        {2, "GET", "/api/media/{id}", "Media", "GetMedia", "api::GetMedia"},
        {58, "GET", "/api/stories", "Media", "GenerateStories", "api::GenerateStories"},
        {296, "GET", "/api/log", "System", "downloadLog", "api::DownloadLog"},
        {297, "ANY", "/thumbs/*", "", "thumbs", "nullptr"},
        {298, "ANY", "/previews/*", "", "previews", "nullptr"},
        {299, "ANY", "/trickplay/*", "", "trickplay", "nullptr"},
        {300, "GET", "/*", "", "ServeFrontend", "nullptr"},
    };
    // operator[] does not check its index, so the size is made certain before row 300, the last
    // one, is read.
    ASSERT_EQ(routes().size(), 301u);
    for (const Case& c : cases) {
        const RouteSpec& r = routes()[c.index];
        EXPECT_EQ(r.method, c.method) << c.index;
        EXPECT_EQ(r.path, c.path) << c.index;
        EXPECT_EQ(r.tag, c.tag) << c.index;
        EXPECT_EQ(r.name, c.name) << c.index;
        EXPECT_EQ(r.fn, c.fn) << c.index;
    }
}

TEST(RouteTable, SpotChecksByRoute) {
    struct Case {
        const char* method;
        const char* path;
        const char* tag;
        const char* name;
        const char* fn;
        const char* needs;
    };
    // Mostly rows where one column can't be told from another: the rescan path runs
    // ClearFaceScanQueue, the incident report lies under /api/ai/ but belongs to Privacy, and two
    // full-analyze paths share one function.
    const Case cases[] = {
        {"POST", "/api/face-scan/start", "Face Scan", "StartFaceScan", "api::StartFaceScan", "faceScan"},
        {"POST", "/api/face-scan/rescan", "Face Scan", "clearFaceScanQueue", "api::ClearFaceScanQueue", ""},
        {"GET", "/api/face-scan/merge-suggestions", "Face Scan", "ListMergeSuggestions", "api::ListMergeSuggestions",
         ""},
        {"POST", "/api/ai/incident", "Privacy", "ReportAIIncident", "api::ReportAIIncident", ""},
        {"GET", "/api/ai/models/status", "AI", "GetModelStatus", "api::GetModelStatus", "ai"},
        {"GET", "/api/ai/models/registry", "AI", "listModelRegistry", "api::ListModelRegistry", ""},
        {"POST", "/api/ai/full-analyze", "AI", "FullAnalyze", "api::FullAnalyze", "ai"},
        {"POST", "/api/ai/full-analyze/{mediaId}", "AI", "FullAnalyze", "api::FullAnalyze", "ai"},
        {"DELETE", "/api/media/{id}/markers/{markerID}/tags/{tagID}", "Media", "RemoveMarkerTag",
         "api::RemoveMarkerTag", ""},
        {"GET", "/api/custom-fields/{objectType}/{objectId}", "Settings", "GetCustomFieldValues",
         "api::GetCustomFieldValues", ""},
        {"POST", "/api/encryption/change-password", "Auth", "changeEncryptionPassword", "api::ChangeEncryptionPassword",
         "keys"},
        {"GET", "/api/auth/token", "Auth", "showToken", "api::ShowToken", "tokens"},
        {"POST", "/api/update/apply", "Update", "applyUpdate", "api::ApplyUpdate", "updater"},
        {"GET", "/api/media/stats", "Media", "GetMediaStats", "api::GetMediaStats", ""},
        {"GET", "/api/docs/openapi.json", "Admin", "ServeOpenAPISpec", "app::ServeOpenAPISpec", ""},
    };
    for (const Case& c : cases) {
        auto it = std::find_if(routes().begin(), routes().end(),
                               [&](const RouteSpec& r) { return r.method == c.method && r.path == c.path; });
        // Ends the test when the route is missing, as the lines below dereference the iterator.
        ASSERT_NE(it, routes().end()) << c.method << " " << c.path;
        EXPECT_EQ(it->tag, c.tag) << c.path;
        EXPECT_EQ(it->name, c.name) << c.path;
        EXPECT_EQ(it->fn, c.fn) << c.path;
        EXPECT_EQ(it->needs, c.needs) << c.path;
    }
}

// ---- OpenAPI document ----

using mavlet::openapigen::BuildOpenAPI;
using mavlet::openapigen::Json;

// Builds the document once for all tests. When the build fails, the error is reported in the test
// that asked first and an empty object is kept; the later tests get that same object, and their
// at() calls throw for the missing keys.
const Json& document() {
    static const Json doc = [] {
        auto built = BuildOpenAPI();
        if (!built) {
            ADD_FAILURE() << built.error().message;
            return Json::object();
        }
        return *built;
    }();
    return doc;
}

// Turns the table's "GET" into the "get" that keys an operation in the document.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every operation as "method relative-path".
std::vector<std::string> operations(const Json& doc) {
    std::vector<std::string> out;
    for (const auto& [path, item] : doc.at("paths").items()) {
        for (const auto& [key, op] : item.items()) {
            // A path item holds its shared parameters beside its operations, so that one key is
            // not a method.
            if (key != "parameters") out.push_back(key + " " + path);
        }
    }
    return out;
}

TEST(OpenAPI, HeaderAndSecuritySchemes) {
    const Json& doc = document();
    EXPECT_EQ(doc.at("openapi"), "3.0.3");
    EXPECT_EQ(doc.at("info").at("title"), "Mavlet API");
    // The built document carries this placeholder as it stands, not a version number.
    EXPECT_EQ(doc.at("info").at("version"), "{{VERSION}}");
    // The expected value is parsed, so the comparison is of JSON values and does not depend on
    // spacing or key order.
    EXPECT_EQ(doc.at("servers"), Json::parse(R"([{"url":"/api"}])"));
    const Json& schemes = doc.at("components").at("securitySchemes");
    EXPECT_EQ(schemes.at("bearerAuth"), Json::parse(R"({"type":"http","scheme":"bearer"})"));
    EXPECT_EQ(schemes.at("tokenQuery"), Json::parse(R"({"type":"apiKey","in":"query","name":"token"})"));
    EXPECT_EQ(schemes.at("tokenCookie"), Json::parse(R"({"type":"apiKey","in":"cookie","name":"velko_token"})"));
    // One entry for each of the three schemes above; only the number is compared.
    EXPECT_EQ(doc.at("security").size(), 3u);
}

TEST(OpenAPI, DescribesEveryApiRouteOnceAndNothingElse) {
    std::vector<std::string> expected;
    for (const RouteSpec& r : routes()) {
        // Dropping four characters removes "/api" and keeps the slash, so "/api/media" becomes
        // "/media", relative to the server URL "/api". The static trees and the web UI are not
        // part of the document.
        if (r.path.starts_with("/api/")) expected.push_back(lower(r.method) + " " + r.path.substr(4));
    }
    ASSERT_EQ(expected.size(), 297u);  // the /api sub-router and the token exchange
    std::vector<std::string> got = operations(document());
    // Both lists are sorted because the document need not keep the table's order. They stay
    // vectors, so an operation listed twice would show as well.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

TEST(OpenAPI, OnlyTokenExemptGetRoutesOptOutOfSecurity) {
    const std::set<std::string> exempt = {
        "get /health",
        "get /eula",
        "get /version",
        "get /media/{id}/stream",
        "get /media/{id}/subtitles",
        "get /media/{id}/preview-clip",
        "get /media/{id}/trickplay",
        "get /ai/jobs/stream",
    };
    std::set<std::string> optedOut;
    for (const auto& [path, item] : document().at("paths").items()) {
        for (const auto& [key, op] : item.items()) {
            if (key == "parameters") continue;
            // In OpenAPI an empty security array on an operation lifts the document's default,
            // while a missing key inherits it. An exempt operation must therefore have the empty
            // array and no 401 reply, and every other one must have no such key and list 401.
            if (op.contains("security")) {
                EXPECT_EQ(op.at("security"), Json::array()) << key << " " << path;
                optedOut.insert(key + " " + path);
                EXPECT_FALSE(op.at("responses").contains("401")) << path;
            } else {
                EXPECT_TRUE(op.at("responses").contains("401")) << path;
            }
        }
    }
    EXPECT_EQ(optedOut, exempt);
}

TEST(OpenAPI, PathParametersAndTheirTypes) {
    struct Case {
        const char* path;
        // Pairs of parameter name and schema type, in the order they have in the path.
        std::vector<std::pair<std::string, std::string>> params;
    };
    const Case cases[] = {
        {"/media", {}},
        {"/media/{id}", {{"id", "integer"}}},
        {"/media/{id}/markers/{markerID}/tags/{tagID}",
         {{"id", "integer"}, {"markerID", "integer"}, {"tagID", "integer"}}},
        {"/custom-fields/{objectType}/{objectId}", {{"objectType", "string"}, {"objectId", "integer"}}},
        {"/settings/{key}", {{"key", "string"}}},
        {"/pypkg/{name}/install", {{"name", "string"}}},
        {"/quick-tags/{slot}", {{"slot", "string"}}},
        {"/consent/{type}", {{"type", "string"}}},
        {"/ai/analyze/{mediaId}", {{"mediaId", "integer"}}},
    };
    for (const Case& c : cases) {
        const Json& item = document().at("paths").at(c.path);
        std::vector<std::pair<std::string, std::string>> got;
        // The parameters are read from the path item, where all methods of the path share them. A
        // path without any, such as "/media", may lack the key, and the empty default then matches
        // its empty list.
        for (const Json& p : item.value("parameters", Json::array())) {
            EXPECT_EQ(p.at("in"), "path") << c.path;
            EXPECT_EQ(p.at("required"), true) << c.path;
            got.emplace_back(p.at("name").get<std::string>(), p.at("schema").at("type").get<std::string>());
        }
        EXPECT_EQ(got, c.params) << c.path;
    }
}

TEST(OpenAPI, OperationIdsUniqueTagsKnownHeavyRoutesAnswer429) {
    std::set<std::string> tags;
    for (const Json& t : document().at("tags")) tags.insert(t.at("name").get<std::string>());
    std::set<std::string> ids;
    size_t heavy = 0;
    for (const auto& [path, item] : document().at("paths").items()) {
        for (const auto& [key, op] : item.items()) {
            if (key == "parameters") continue;
            EXPECT_TRUE(ids.insert(op.at("operationId").get<std::string>()).second) << op.at("operationId");
            // Has to hold before the next line reads element 0.
            ASSERT_EQ(op.at("tags").size(), 1u);
            EXPECT_TRUE(tags.count(op.at("tags")[0].get<std::string>())) << path;
            // Counts operations by their 429 reply, which marks the heavy routes in the document.
            heavy += op.at("responses").contains("429") ? 1 : 0;
        }
    }
    EXPECT_EQ(heavy, 7u);
    EXPECT_TRUE(document().at("paths").at("/export").at("get").at("responses").contains("429"));
    // Two rows share the name FullAnalyze, but an operationId must be unique within the document.
    // The path with {mediaId} keeps the plain name and the other gets the suffix 2.
    EXPECT_EQ(document().at("paths").at("/ai/full-analyze/{mediaId}").at("post").at("operationId"), "FullAnalyze");
    EXPECT_EQ(document().at("paths").at("/ai/full-analyze").at("post").at("operationId"), "FullAnalyze2");
    EXPECT_EQ(document().at("paths").at("/auth").at("get").at("tags")[0], "Auth");
}

// The document lists each group of the /api sub-router once, in table order,
// and no other tag.
TEST(OpenAPI, TagsAreTheGroupsInTableOrder) {
    std::vector<std::string> groups;
    for (const RouteSpec& r : routes()) {
        // Without this the token exchange would put "Auth" first. Its place is that of the later
        // Auth run, after Privacy.
        if (onRootRouter(r)) continue;
        // Adds a tag only at its first appearance, which keeps the table order that a set would
        // lose.
        if (std::find(groups.begin(), groups.end(), r.tag) == groups.end()) groups.push_back(r.tag);
    }
    std::vector<std::string> tags;
    for (const Json& t : document().at("tags")) tags.push_back(t.at("name").get<std::string>());
    EXPECT_EQ(tags, groups);
    // The 26 runs of the group test, less the token exchange at the start and the rows without a
    // group at the end.
    EXPECT_EQ(tags.size(), 24u);
}

TEST(OpenAPI, WriteDocumentReplacesTheFileOrReportsFailure) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("route_table_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path out = dir / "openapi.json";
    { std::ofstream(out) << "old"; }

    ASSERT_TRUE(mavlet::openapigen::WriteDocument(out.string(), document()).ok());
    std::ifstream in(out);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parsing fails if any of the "old" content is left in the file, so this also shows that it
    // was replaced and not appended to.
    EXPECT_EQ(Json::parse(text), document());
    EXPECT_TRUE(text.ends_with("}\n"));
    // The temporary name beside the target must be gone after a successful write.
    EXPECT_FALSE(fs::exists(dir / "openapi.json.tmp"));

    // The folder "missing" is never created, so the write can't succeed; the failure must come
    // back as a Status.
    mavlet::Status failed = mavlet::openapigen::WriteDocument((dir / "missing" / "x.json").string(), document());
    EXPECT_FALSE(failed.ok());
    fs::remove_all(dir);
}

}  // namespace
