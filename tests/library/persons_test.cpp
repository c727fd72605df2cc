// The person list's statistics on a real database, checked against the
// single-person view and known values as links come and go.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "library/library_fixture.h"
#include "library/persons.h"

namespace mavlet::library::test {
namespace {

// Follows the per-person totals of the person list while media and links change beneath them.
// listed() reads the whole list, compares each entry with the single-person read and returns the
// figures by name. The test then runs a chain of SQL steps and compares that map with literal
// values after each one. All steps work on one database and build on the step before, so adding,
// removing or reordering one changes what the later ones must expect.
struct Stats {
    int64_t count;
    double duration;
    std::optional<std::string> first, last;
    // Durations are compared exactly, which works here because the values used, such as 10 + 20.5
    // = 30.5, have exact binary forms.
    bool operator==(const Stats&) const = default;
};

// GoogleTest uses this to print the maps when a comparison fails; a missing date prints as "none".
std::ostream& operator<<(std::ostream& os, const Stats& s) {
    return os << s.count << " items, " << s.duration << " s, " << s.first.value_or("none") << " to "
              << s.last.value_or("none");
}

Stats statsOf(const Person& p) { return {p.VideoCount, p.TotalDuration, p.FirstSeen, p.LastSeen}; }

class PersonStatsTest : public LibraryTest {
protected:
    int64_t media(const std::string& title, const std::string& date, double duration) {
        const int64_t id = addMedia(title, date);
        // The duration is set in a second statement, since addMedia is given only the title and
        // the date here.
        exec("UPDATE media SET duration_seconds = " + std::to_string(duration) + " WHERE id = " + std::to_string(id));
        return id;
    }
    // Every listed person's statistics, each equal to its single view.
    std::map<std::string, Stats> listed() {
        std::map<std::string, Stats> out;
        auto persons = ListPersons(*database);
        EXPECT_TRUE(persons.ok()) << persons.error().message;
        // ASSERT macros need a void function, so the failure is recorded by EXPECT and an empty
        // map is returned, which then fails the caller's comparison too.
        if (!persons) return out;
        for (const auto& p : *persons) {
            auto one = GetPerson(*database, p.ID);
            // Two layers are checked: the read must succeed, and it must have found the person.
            EXPECT_TRUE(one.ok() && *one) << p.Name;
            if (one && *one) {
                EXPECT_EQ(statsOf(**one), statsOf(p)) << p.Name;
            }
            // Keyed by name, so the persons of a test need distinct names or one would overwrite
            // another.
            out[p.Name] = statsOf(p);
        }
        return out;
    }
};

TEST_F(PersonStatsTest, ListedStatisticsFollowTheLinks) {
    exec("INSERT INTO persons (id, name) VALUES (1, 'Ann'), (2, 'Ben'), (3, 'Cleo')");
    const int64_t a = media("a", "2021-01-01T00:00:00Z", 10);
    const int64_t b = media("b", "2023-06-01T00:00:00Z", 20.5);
    const int64_t c = media("c", "2019-03-01T00:00:00Z", 4);
    // Without a duration, c still counts as an item and its date still counts, but it adds nothing
    // to the sum: Ann's three items give 10 + 20.5 = 30.5.
    exec("UPDATE media SET duration_seconds = NULL WHERE id = " + std::to_string(c));
    const Stats none{0, 0, std::nullopt, std::nullopt};

    struct Step {
        const char* name;
        std::string sql;
        std::map<std::string, Stats> expected;
    };
    const std::string sa = std::to_string(a), sb = std::to_string(b), sc = std::to_string(c);
    // Ann's row shows the arithmetic: losing a leaves b and c with 20.5, changing b makes that
    // 7.5, and deleting b leaves c alone, with one item, duration 0 and the same first and last
    // date. Moving Ben's link to b over to Cleo leaves Ann's own link to b untouched.
    const Step steps[] = {
        {"no links", "", {{"Ann", none}, {"Ben", none}, {"Cleo", none}}},
        {"links added",
         "INSERT INTO media_persons (media_id, person_id) VALUES (" + sa + ", 1), (" + sb + ", 1), (" + sc + ", 1), (" +
             sb + ", 2)",
         {{"Ann", {3, 30.5, "2019-03-01T00:00:00Z", "2023-06-01T00:00:00Z"}},
          {"Ben", {1, 20.5, "2023-06-01T00:00:00Z", "2023-06-01T00:00:00Z"}},
          {"Cleo", none}}},
        {"a trashed item still counts",
         "UPDATE media SET deleted_at = '2025-01-01T00:00:00Z' WHERE id = " + sb,
         {{"Ann", {3, 30.5, "2019-03-01T00:00:00Z", "2023-06-01T00:00:00Z"}},
          {"Ben", {1, 20.5, "2023-06-01T00:00:00Z", "2023-06-01T00:00:00Z"}},
          {"Cleo", none}}},
        {"a link removed",
         "DELETE FROM media_persons WHERE media_id = " + sa + " AND person_id = 1",
         {{"Ann", {2, 20.5, "2019-03-01T00:00:00Z", "2023-06-01T00:00:00Z"}},
          {"Ben", {1, 20.5, "2023-06-01T00:00:00Z", "2023-06-01T00:00:00Z"}},
          {"Cleo", none}}},
        {"a duration and a date changed",
         "UPDATE media SET duration_seconds = 7.5 WHERE id = " + sb +
             "; UPDATE media SET date_created = '2024-02-02T00:00:00Z' WHERE id = " + sb,
         {{"Ann", {2, 7.5, "2019-03-01T00:00:00Z", "2024-02-02T00:00:00Z"}},
          {"Ben", {1, 7.5, "2024-02-02T00:00:00Z", "2024-02-02T00:00:00Z"}},
          {"Cleo", none}}},
        {"a rating changed leaves them",
         "UPDATE media SET rating = 4 WHERE id = " + sb,
         {{"Ann", {2, 7.5, "2019-03-01T00:00:00Z", "2024-02-02T00:00:00Z"}},
          {"Ben", {1, 7.5, "2024-02-02T00:00:00Z", "2024-02-02T00:00:00Z"}},
          {"Cleo", none}}},
        {"a link moved to another person",
         "UPDATE media_persons SET person_id = 3 WHERE media_id = " + sb + " AND person_id = 2",
         {{"Ann", {2, 7.5, "2019-03-01T00:00:00Z", "2024-02-02T00:00:00Z"}},
          {"Ben", none},
          {"Cleo", {1, 7.5, "2024-02-02T00:00:00Z", "2024-02-02T00:00:00Z"}}}},
        {"an item deleted",
         "DELETE FROM media WHERE id = " + sb,
         {{"Ann", {1, 0, "2019-03-01T00:00:00Z", "2019-03-01T00:00:00Z"}}, {"Ben", none}, {"Cleo", none}}},
        {"a person renamed shows at once",
         "UPDATE persons SET name = 'Ada' WHERE id = 1",
         {{"Ada", {1, 0, "2019-03-01T00:00:00Z", "2019-03-01T00:00:00Z"}}, {"Ben", none}, {"Cleo", none}}},
    };
    for (const auto& step : steps) {
        // The first step has no SQL and reads the starting state, so the later reads follow one
        // made before any link existed.
        if (!step.sql.empty()) exec(step.sql);
        EXPECT_EQ(listed(), step.expected) << step.name;
    }
}

}  // namespace
}  // namespace mavlet::library::test
