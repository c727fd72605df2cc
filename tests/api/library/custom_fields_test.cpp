// Custom fields of every object type with their values, and saved filters,
// over a real socket.
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "api/persons_fixture.h"
#include "platform/text.h"

namespace mavlet::api::test {
namespace {

// Sends HTTP requests to the custom-field and saved-filter endpoints and checks replies, statuses
// and the rows left behind. The tests create fields and values through the helpers here, read them
// back over the API, and turn to SQL where a reply can't show how many rows exist. Row counts
// cover whole tables and one test expects ids from 1, so a test must start with these tables
// empty. Replies are dumped from ordered JSON where key order matters and compared as parsed
// values elsewhere. One test sends its requests from several threads at once.
class CustomFieldsTest : public PersonsTest {
protected:
    int64_t field(const std::string& name, const std::string& fieldType, const std::string& objectType) {
        return create("/api/custom-fields",
                      json{{"name", name}, {"field_type", fieldType}, {"object_type", objectType}}.dump());
    }
    Response setValue(int64_t fieldID, const std::string& objectType, int64_t objectID, const std::string& value) {
        return post(
            "/api/custom-fields/values",
            json{{"custom_field_id", fieldID}, {"object_type", objectType}, {"object_id", objectID}, {"value", value}}
                .dump());
    }
    std::vector<std::string> names(const json& list) {
        std::vector<std::string> out;
        for (const auto& f : list) out.push_back(f["name"]);
        return out;
    }
};

const std::string kSet = "{\"status\":\"set\"}\n";
const char* const kObjectTypes[] = {"media", "person", "tag", "marker", "group"};

TEST_F(CustomFieldsTest, FieldsOfEveryTypeListByNameAndByObjectType) {
    const char* fieldTypes[] = {"text", "number", "date", "bool", "select"};
    for (int i = 0; i < 5; ++i) {
        // Sent with post rather than the field helper because the full reply is checked below. Ids
        // must come out as 1 to 5, so no field may be created ahead of this loop.
        Response r = post("/api/custom-fields", json{{"name", std::string("f") + kObjectTypes[i]},
                                                     {"field_type", fieldTypes[i]},
                                                     {"object_type", kObjectTypes[i]}}
                                                    .dump());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"id":)" + sid(i + 1) + "}\n");  // the id alone, no status
    }
    // Created sixth but listed second, so a list in creation order would not pass.
    const int64_t second = field("Augenfarbe", "select", "person");
    field("", "text", "media");  // an empty name is stored as it is

    // The ordered parse keeps the keys as they arrived, which lets the dump below check their
    // order as well as their values.
    ordered_json all = parseOrdered(get("/api/custom-fields"));
    EXPECT_EQ(names(all),
              (std::vector<std::string>{"", "Augenfarbe", "fgroup", "fmarker", "fmedia", "fperson", "ftag"}));
    EXPECT_EQ(all[1].dump(),
              R"({"id":)" + sid(second) + R"(,"name":"Augenfarbe","field_type":"select","object_type":"person"})");
    EXPECT_EQ(names(getJSON("/api/custom-fields?object_type=person")),
              (std::vector<std::string>{"Augenfarbe", "fperson"}));
    // An empty object_type filters nothing: five fields from the loop, Augenfarbe and the nameless
    // one make 7.
    EXPECT_EQ(names(getJSON("/api/custom-fields?object_type=")).size(), 7u);
    // Decoded, the parameter is x' OR '1'='1. It has to be compared as one plain value, which
    // matches no type; read as part of the statement it would return all seven fields.
    EXPECT_EQ(getJSON("/api/custom-fields?object_type=x'%20OR%20'1'%3D'1"), json::array());

    struct Case {
        std::string body;
        int status;
        std::string replyStart;
    };
    // The third body lacks both types and is answered with field_type, so that check comes ahead
    // of the one for object_type.
    const Case refused[] = {
        {R"({"name":"n","field_type":"colour","object_type":"media"})", 400, "invalid field_type"},
        {R"({"name":"n","field_type":"text","object_type":"studio"})", 400, "invalid object_type"},
        {R"({"name":"n"})", 400, "invalid field_type"},
        {"nope", 400, "invalid json"},
    };
    for (const auto& c : refused) {
        Response r = post("/api/custom-fields", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // Only the start of the reply is compared, so text after the message doesn't matter here.
        EXPECT_TRUE(startsWith(r.body, c.replyStart)) << c.body << ": " << r.body;
    }
    // Still the seven from above: a refused body leaves no row.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM custom_fields"), 7);
}

TEST_F(CustomFieldsTest, ValuesOfEveryObjectType) {
    for (const char* type : kObjectTypes) {
        // The b- field is created first and the a- field second, so the list, ordered by name,
        // returns them the other way round.
        const int64_t first = field("b-" + std::string(type), "text", type);
        const int64_t second = field("a-" + std::string(type), "date", type);
        // Only the text field gets a value. The date field must still be listed, with null,
        // instead of being left out. The test creates no object 42, so the id is accepted without
        // one.
        ASSERT_EQ(setValue(first, type, 42, "wert").body, kSet) << type;

        Response r = get("/api/custom-fields/" + std::string(type) + "/42");
        ordered_json list = parseOrdered(r);
        ASSERT_EQ(list.size(), 2u) << type;
        EXPECT_EQ(list[0].dump(),
                  R"({"field_id":)" + sid(second) + R"(,"name":"a-)" + type + R"(","field_type":"date","value":null})");
        EXPECT_EQ(list[1]["value"], "wert") << type;
        EXPECT_EQ(list[1]["field_id"], first);
        // Another object of the type has no values yet.
        for (const auto& v : getJSON("/api/custom-fields/" + std::string(type) + "/43")) {
            EXPECT_TRUE(v["value"].is_null()) << type;
        }
    }
    // A non-numeric object id reads as 0.
    const int64_t media = queryInt("SELECT id FROM custom_fields WHERE name = 'b-media'");
    // Storing a value under id 0 makes the fallback visible: the request for abc finds it at index
    // 1, behind a-media.
    ASSERT_EQ(setValue(media, "media", 0, "null-objekt").body, kSet);
    EXPECT_EQ(getJSON("/api/custom-fields/media/abc")[1]["value"], "null-objekt");
    // An unknown object type reads as an empty list, not as an error.
    EXPECT_EQ(getJSON("/api/custom-fields/studio/1"), json::array());
    // The value's object type is free text, not tied to the field's own.
    EXPECT_EQ(setValue(media, "person", 42, "frei").body, kSet);
    // The loop already stored a person row for object 42, but under the b-person field. The
    // condition on the field id leaves only the row just written.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM custom_field_values WHERE object_type = 'person' AND custom_field_id = " +
                       sid(media)),
              1);
}

TEST_F(CustomFieldsTest, SettingAValueAgainReplacesIt) {
    const int64_t f = field("Spitzname", "text", "person");
    EXPECT_EQ(setValue(f, "person", 7, "erst").body, kSet);
    EXPECT_EQ(setValue(f, "person", 7, "dann").body, kSet);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM custom_field_values"), 1);
    EXPECT_EQ(getJSON("/api/custom-fields/person/7")[0]["value"], "dann");
    // Rows doubled by older versions fold into one.
    exec("INSERT INTO custom_field_values (custom_field_id, object_type, object_id, value) VALUES (" + sid(f) +
         ", 'person', 7, 'alt')");
    // The insert above puts a second row beside the first for the same field, type and object.
    // This one call has to bring the two back to one holding the new value.
    EXPECT_EQ(setValue(f, "person", 7, "neu").body, kSet);
    // The whole array is compared, so a leftover row would show up as a second element.
    EXPECT_EQ(getJSON("/api/custom-fields/person/7"),
              json::parse(R"([{"field_id":)" + sid(f) + R"(,"name":"Spitzname","field_type":"text","value":"neu"}])"));

    // No field has id 999. The value is refused, and the count below stays at 1.
    Response missing = setValue(999, "person", 7, "x");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, errorText("custom field not found"));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM custom_field_values"), 1);
    // The id is sent as a string, which is not converted to a number but refuses the whole body.
    EXPECT_EQ(post("/api/custom-fields/values", R"({"custom_field_id":"1"})").body, errorText("invalid json"));
}

TEST_F(CustomFieldsTest, ConcurrentFirstValuesLeaveOneRow) {
    const int64_t f = field("Ort", "text", "media");
    constexpr int kRequests = 10;
    // Releases the requests together so that they compete for the first insert. The count must
    // equal the number of threads, or arrive_and_wait never returns.
    std::barrier start(kRequests);
    std::vector<std::thread> threads;
    // The threads only count successes; the checks follow on the main thread after the join.
    std::atomic<int> ok{0};
    for (int i = 0; i < kRequests; ++i) {
        // The loop counter is copied because it changes while threads start. The rest is captured
        // by reference and stays valid because the threads are joined before the test ends.
        threads.emplace_back([&, i] {
            const std::string body = json{
                {"custom_field_id", f},
                {"object_type", "media"},
                {"object_id", 5},
                {"value", "v" + std::to_string(
                                    i)}}.dump();
            // The body is built before this point, leaving only the request itself after the
            // release.
            start.arrive_and_wait();
            auto r = http::test::request(server->port(), "POST", "/api/custom-fields/values",
                                         {"Content-Type: application/json"}, body);
            if (r && r->body == kSet) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    // No request may fail for having lost the race. Which value wins is open, so it is not
    // checked.
    EXPECT_EQ(ok.load(), kRequests);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM custom_field_values"), 1);
    EXPECT_EQ(getJSON("/api/custom-fields/media/5").size(), 1u);
}

TEST_F(CustomFieldsTest, DeletingAFieldRemovesItsValuesButDeletingAPersonDoesNot) {
    const int64_t kept = field("Hobby", "text", "person");
    const int64_t dropped = field("Schuhgröße", "number", "person");
    const int64_t person = addPerson("Frieda");
    ASSERT_EQ(setValue(kept, "person", person, "Schach").body, kSet);
    ASSERT_EQ(setValue(dropped, "person", person, "38").body, kSet);

    EXPECT_EQ(call("DELETE", "/api/custom-fields/" + sid(dropped)).body, "{\"status\":\"deleted\"}\n");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM custom_field_values"), 1);
    // The list has one entry per field of the type, so the dropped field must be missing
    // altogether, not shown with null.
    EXPECT_EQ(getJSON("/api/custom-fields/person/" + sid(person)).size(), 1u);

    ASSERT_EQ(call("DELETE", "/api/persons/" + sid(person)).status, 200);
    // The value stays readable under the id of the deleted person.
    EXPECT_EQ(getJSON("/api/custom-fields/person/" + sid(person))[0]["value"], "Schach");
    EXPECT_EQ(call("DELETE", "/api/custom-fields/x").body, errorText("invalid id"));
    EXPECT_EQ(call("DELETE", "/api/custom-fields/999").body, errorText("custom field not found"));
}

TEST_F(CustomFieldsTest, SavedFiltersStoreWhatTheyAreGiven) {
    // filter_json is a string that contains JSON, hence the escaped quotes. A nested object is
    // refused further down.
    const int64_t bare = create("/api/filters", R"({"name":"Urlaub","filter_json":"{\"tag\":3}"})");
    const int64_t full =
        create("/api/filters", R"({"name":"Beste","filter_json":"{}","sort_field":"rating","sort_direction":"asc"})");
    // This also stores a third filter, without filter_json. It counts in the sizes below and sorts
    // behind the other two.
    EXPECT_EQ(post("/api/filters", R"({"name":"x"})").body.find("status"), std::string::npos);

    ordered_json list = parseOrdered(get("/api/filters"));
    ASSERT_EQ(list.size(), 3u);
    // Beste was created after Urlaub but comes first, as the list goes by name.
    EXPECT_EQ(
        list[0].dump(),
        R"({"id":)" + sid(full) +
            R"(,"name":"Beste","filter_json":"{}","sort_field":"rating","sort_direction":"asc","is_default":false})");
    // Sort settings that were not sent come back as empty strings, not null.
    EXPECT_EQ(
        list[1].dump(),
        R"({"id":)" + sid(bare) +
            R"(,"name":"Urlaub","filter_json":"{\"tag\":3}","sort_field":"","sort_direction":"","is_default":false})");
    // The flag is set directly in the table; the stored 1 has to be returned as a JSON true.
    exec("UPDATE saved_filters SET is_default = 1 WHERE id = " + sid(bare));
    EXPECT_EQ(getJSON("/api/filters")[1]["is_default"], true);
    EXPECT_EQ(post("/api/filters", R"({"name":"n","filter_json":{"a":1}})").body, errorText("invalid json"));

    EXPECT_EQ(call("DELETE", "/api/filters/" + sid(bare)).body, "{\"status\":\"deleted\"}\n");
    EXPECT_EQ(call("DELETE", "/api/filters/" + sid(bare)).body, errorText("filter not found"));  // gone already
    // Three filters less the deleted one; the refused body added none.
    EXPECT_EQ(getJSON("/api/filters").size(), 2u);
    EXPECT_EQ(call("DELETE", "/api/filters/x").body, errorText("invalid id"));
}

}  // namespace
}  // namespace mavlet::api::test
