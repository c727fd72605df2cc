// References and kinds in request bodies: 0 stands for none, a reference to a
// row that does not exist answers 404 and a kind that is none 400, each with a
// text naming the field and never the database's own, and nothing is written.
#include "api/faults_fixture.h"

namespace mavlet::api::test {
namespace {

// One request that must succeed, paired with the query that reads back what it stored, so a case
// checks the database and not only the answer.
struct NoneReference {
    std::string method, path, body;
    std::string stored;  // a query of the reference as stored, NULL shown as "none"
};

using ReferencesTest = FaultsTest;

// Every case goes through expectRefused, which compares the status, the exact body and a snapshot
// taken before and after. The id 99999 has to stay free of rows for the 404 cases to mean
// anything; the seed adds one row of each kind and comes nowhere near it.
TEST_F(ReferencesTest, AMissingReferenceOrUnknownKindIsRefusedByName) {
    const auto id = [](int64_t v) { return std::to_string(v); };
    const auto& s = seeded;
    // The cases share one database, which works because none of them may change it. The updates
    // send a new name beside the bad reference, so a route that stored "Renamed" before checking
    // the reference would show up in the snapshot. A custom field with no field_type at all gets
    // the same answer as one with an unknown kind.
    const Refusal cases[] = {
        {"POST", "/api/studios", R"({"name":"New","parent_studio_id":99999})", 404, "parent studio not found"},
        {"PUT", "/api/studios/" + id(s.studio), R"({"name":"Renamed","parent_studio_id":99999})", 404,
         "parent studio not found"},
        {"POST", "/api/media/" + id(s.media) + "/studio", R"({"studio_id":99999})", 404, "studio not found"},
        {"POST", "/api/groups", R"({"name":"New","group_type":"box"})", 400, "invalid group_type"},
        {"POST", "/api/groups", R"({"name":"New","parent_group_id":99999})", 404, "parent group not found"},
        {"PUT", "/api/groups/" + id(s.group), R"({"name":"Renamed","group_type":"box"})", 400, "invalid group_type"},
        {"PUT", "/api/groups/" + id(s.group), R"({"name":"Renamed","parent_group_id":99999})", 404,
         "parent group not found"},
        {"POST", "/api/custom-fields", R"({"name":"F","field_type":"colour","object_type":"media"})", 400,
         "invalid field_type"},
        {"POST", "/api/custom-fields", R"({"name":"F","object_type":"media"})", 400, "invalid field_type"},
        {"POST", "/api/custom-fields", R"({"name":"F","field_type":"text","object_type":"car"})", 400,
         "invalid object_type"},
        {"POST", "/api/tags", R"({"name":"T","parent_tag_id":99999})", 404, "parent tag not found"},
        {"POST", "/api/tags", R"({"name":"T","tag_group_id":99999})", 404, "tag group not found"},
        {"PUT", "/api/tags/" + id(s.tag), R"({"name":"Renamed","parent_tag_id":99999})", 404, "parent tag not found"},
        {"PUT", "/api/tags/" + id(s.tag), R"({"name":"Renamed","tag_group_id":99999})", 404, "tag group not found"},
        {"POST", "/api/tag-groups", R"({"name":"G","category_id":99999})", 404, "category not found"},
        {"PUT", "/api/tag-groups/" + id(s.tagGroup), R"({"name":"Renamed","category_id":99999})", 404,
         "category not found"},
    };
    for (const auto& c : cases) expectRefused(c);
}

// Sends 0 for each optional reference and expects the column to hold NULL, neither a literal 0 nor
// a refusal as a missing row.
TEST_F(ReferencesTest, AReferenceOfZeroStandsForNone) {
    const auto id = [](int64_t v) { return std::to_string(v); };
    const auto& s = seeded;
    // The seeded item has no studio, so without this line its studio_id would be NULL from the
    // start and the second case would pass even if the route wrote nothing.
    exec("UPDATE media SET studio_id = " + id(s.studio));
    // Each created row has a name of its own, by which its query finds it again without knowing
    // the new id.
    const NoneReference cases[] = {
        {"POST", "/api/studios", R"({"name":"Top","parent_studio_id":0})",
         "SELECT COALESCE(parent_studio_id, 'none') FROM studios WHERE name = 'Top'"},
        {"POST", "/api/media/" + id(s.media) + "/studio", R"({"studio_id":0})",
         "SELECT COALESCE(studio_id, 'none') FROM media WHERE id = " + id(s.media)},
        {"POST", "/api/groups", R"({"name":"Root","parent_group_id":0})",
         "SELECT COALESCE(parent_group_id, 'none') FROM groups WHERE name = 'Root'"},
        {"POST", "/api/tags", R"({"name":"Loose","parent_tag_id":0,"tag_group_id":0})",
         "SELECT COALESCE(parent_tag_id, 'none') || COALESCE(tag_group_id, 'none') FROM tags WHERE name = 'Loose'"},
        {"POST", "/api/tag-groups", R"({"name":"Free","category_id":0})",
         "SELECT COALESCE(category_id, 'none') FROM tag_groups WHERE name = 'Free'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        Response r = call(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 200) << r.body;
        // The tag case reads two columns joined into one text: both NULL give "none" and "none",
        // so "nonenone". A parent stored as 0 would give "0none" and fail.
        const std::string none = c.body.find("parent_tag_id") != std::string::npos ? "nonenone" : "none";
        EXPECT_EQ(queryText(c.stored), none);
    }
}

}  // namespace
}  // namespace mavlet::api::test
