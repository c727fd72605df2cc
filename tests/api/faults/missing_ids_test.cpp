// A path id that is no number, or names a row that does not exist, is never
// answered as done: 400 "invalid id" or 404 with what is missing, and nothing
// is written.
#include "api/faults_fixture.h"

namespace mavlet::api::test {
namespace {

using MissingIdTest = FaultsTest;

// Runs one table of refusals, where each row holds a request and the exact status and message
// expected. Where a route takes two ids, a seeded one usually fills the other place, so the
// message shows which id was looked up and not found. Removing pennant 99999 from the seeded media
// expects "pennant not found", while removing the seeded pennant from media 99999 expects "media
// not found".
TEST_F(MissingIdTest, AMissingOrMalformedIdIsRefusedAndWritesNothing) {
    const auto& s = seeded;
    // Ids are joined into both paths and JSON bodies, so they are needed as text.
    const auto id = [](int64_t v) { return std::to_string(v); };
    // The 404 rows rest on no seeded row having the id 99999. It is kept as text for paths; bodies
    // that need it spell out the same number, so change both together.
    const std::string m = id(s.media), p = id(s.person), t = id(s.tag), missing = "99999";
    std::string formType;
    // The literal is split on purpose: f, a, c and e are hex digits, so "face" written straight
    // after \xFF would be read as part of that escape. The call also has to run before the table
    // is built, because the upload row copies formType into its Content-Type header, and a
    // multipart body cannot be parsed without the matching boundary.
    const std::string form =
        mavlet::test::multipartBody("image", "face.jpg", std::string("\xFF\xD8\xFF", 3) + "face", formType);

    // Fields run method, path, body, status, message, then optional headers. Bodies are mostly
    // well formed, so that the id is what gets refused. The studio update appears twice because
    // "{}" changes no field and must still give 404 for a missing row. In the member order row
    // both the group and the number are fine, but media 99999 is not in the group, hence "member
    // not found". Messages differ by route: tag groups say "tag group not found", person groups
    // "group not found", and the media update just "not found".
    const Refusal cases[] = {
        // Pennants: every route that writes reads its ids strictly.
        {"PUT", "/api/pennants/abc", R"({"name":"Other"})", 400, "invalid id"},
        {"PUT", "/api/pennants/" + missing, R"({"name":"Other"})", 404, "pennant not found"},
        {"DELETE", "/api/pennants/abc", "", 400, "invalid id"},
        {"DELETE", "/api/pennants/" + missing, "", 404, "pennant not found"},
        {"POST", "/api/media/abc/pennants", R"({"pennant_id":1})", 400, "invalid id"},
        {"DELETE", "/api/media/" + m + "/pennants/" + missing, "", 404, "pennant not found"},
        {"DELETE", "/api/media/" + missing + "/pennants/" + id(s.pennant), "", 404, "media not found"},
        {"PUT", "/api/media/" + missing + "/pennants/order", R"({"pennant_ids":[1]})", 404, "media not found"},
        {"POST", "/api/pennants/abc/to-tag", "", 400, "invalid id"},
        {"POST", "/api/tags/abc/to-pennant", "", 400, "invalid id"},
        {"PUT", "/api/media/abc/overlay-layout", "{}", 400, "invalid id"},
        {"PUT", "/api/media/" + missing + "/overlay-layout", "{}", 404, "media not found"},
        // Studios and media groups.
        {"POST", "/api/media/" + missing + "/studio", R"({"studio_id":)" + id(s.studio) + "}", 404, "media not found"},
        {"PUT", "/api/studios/" + missing, R"({"name":"Other"})", 404, "studio not found"},
        {"PUT", "/api/studios/" + missing, "{}", 404, "studio not found"},
        {"DELETE", "/api/studios/" + missing, "", 404, "studio not found"},
        {"PUT", "/api/groups/" + missing, R"({"name":"Other"})", 404, "group not found"},
        {"DELETE", "/api/groups/" + missing, "", 404, "group not found"},
        {"POST", "/api/groups/" + missing + "/members", R"({"media_id":)" + m + "}", 404, "group not found"},
        {"POST", "/api/groups/" + id(s.group) + "/members", R"({"media_id":99999})", 404, "media not found"},
        {"DELETE", "/api/groups/" + missing + "/members/" + m, "", 404, "group not found"},
        {"PUT", "/api/groups/" + id(s.group) + "/members/" + missing + "/order", R"({"sort_order":2})", 404,
         "member not found"},
        // Tags, tag groups and categories.
        {"PUT", "/api/tag-categories/" + missing, R"({"name":"Other"})", 404, "category not found"},
        {"DELETE", "/api/tag-categories/" + missing, "", 404, "category not found"},
        {"PUT", "/api/tags/" + missing, R"({"name":"Other"})", 404, "tag not found"},
        {"DELETE", "/api/tags/" + missing, "", 404, "tag not found"},
        {"PUT", "/api/tag-groups/" + missing, R"({"name":"Other"})", 404, "tag group not found"},
        {"DELETE", "/api/tag-groups/" + missing, "", 404, "tag group not found"},
        {"POST", "/api/media/" + missing + "/tags", R"({"tag_id":)" + t + "}", 404, "media not found"},
        {"POST", "/api/media/" + m + "/tags", R"({"tag_id":99999})", 404, "tag not found"},
        {"DELETE", "/api/media/" + missing + "/tags/" + t, "", 404, "media not found"},
        {"PUT", "/api/media/" + missing + "/tags/order", R"({"tag_ids":[1]})", 404, "media not found"},
        // Ratings and marks.
        {"PUT", "/api/media/" + missing + "/rating", R"({"rating":3})", 404, "media not found"},
        {"POST", "/api/media/" + missing + "/favorite", "", 404, "media not found"},
        {"POST", "/api/media/" + missing + "/organized", "", 404, "media not found"},
        {"POST", "/api/media/" + missing + "/thumbs-up", "", 404, "media not found"},
        {"POST", "/api/media/" + missing + "/thumbs-down", "", 404, "media not found"},
        {"PUT", "/api/media/" + m + "/thumbs-history/" + missing, R"({"created_at":"2024-01-01T00:00:00Z"})", 404,
         "entry not found"},
        {"PUT", "/api/media/" + missing + "/color-label", R"({"color_label":"red"})", 404, "media not found"},
        // Persons.
        {"PUT", "/api/persons/" + missing, R"({"name":"Nobody"})", 404, "person not found"},
        {"DELETE", "/api/persons/" + missing, "", 404, "person not found"},
        {"POST", "/api/media/" + missing + "/persons", R"({"person_id":)" + p + "}", 404, "media not found"},
        {"POST", "/api/media/" + m + "/persons", R"({"person_id":99999})", 404, "person not found"},
        {"DELETE", "/api/media/" + m + "/persons/" + missing, "", 404, "person not found"},
        {"PUT", "/api/person-groups/" + missing, R"({"name":"Other"})", 404, "group not found"},
        {"DELETE", "/api/person-groups/" + missing, "", 404, "group not found"},
        {"DELETE", "/api/person-groups/" + missing + "/members/" + p, "", 404, "group not found"},
        {"POST", "/api/persons/" + missing + "/milestones", R"({"date":"2021-01-01","label":"school"})", 404,
         "person not found"},
        {"DELETE", "/api/persons/" + p + "/milestones/" + missing, "", 404, "milestone not found"},
        {"DELETE", "/api/persons/" + p + "/tags/" + missing, "", 404, "tag not found"},
        {"DELETE", "/api/persons/" + missing + "/profile-image", "", 404, "person not found"},
        {"POST",
         "/api/persons/" + missing + "/profile-image-upload",
         form,
         404,
         "person not found",
         {"Content-Type: " + formType}},
        // The media item itself, collections, fields and filters, suggestions.
        {"PUT", "/api/media/" + missing, R"({"notes":"x"})", 404, "not found"},
        {"DELETE", "/api/collections/" + missing, "", 404, "collection not found"},
        {"DELETE", "/api/custom-fields/" + missing, "", 404, "custom field not found"},
        {"DELETE", "/api/filters/" + missing, "", 404, "filter not found"},
        {"POST", "/api/suggestions/" + missing + "/reject", "", 404, "not found"},
    };
    // The ids in the table were read once, so later rows count on the seeded rows surviving the
    // earlier requests; a refusal that did write could make rows further down fail too. A fatal
    // gtest assertion inside a helper leaves only that helper, so the loop still goes on to the
    // remaining rows.
    for (const auto& c : cases) expectRefused(c);
}

}  // namespace
}  // namespace mavlet::api::test
