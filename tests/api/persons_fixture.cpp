/*
 * Prepares folders, configuration and media rows for the person route tests and wraps their
 * requests. The folders are made in configure, and the helpers report a failure as a failed
 * expectation and return a fallback value, so the calling test goes on.
 */
#include "api/persons_fixture.h"

#include <filesystem>

#include "app/routes.h"
#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::api::test {

std::string sid(int64_t id) { return std::to_string(id); }
std::string errorText(const std::string& phrase) { return phrase + "\n"; }

void PersonsTest::configure(config::Config& config) {
    std::filesystem::create_directories(mediaRoot());
    std::filesystem::create_directories(dir.file("data/thumbs"));
    config.DataDir = dir.file("data");
    config.MediaPaths.set({mediaRoot()});
}

ordered_json PersonsTest::parseOrdered(const Response& r) {
    // Without exceptions, bad JSON gives a discarded value, which the next line reports together
    // with the body.
    auto j = ordered_json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.body;
    return j;
}

int64_t PersonsTest::create(const std::string& target, const std::string& body) {
    Response r = post(target, body);
    EXPECT_EQ(r.status, 200) << target << " " << body << ": " << r.body;
    json j = parse(r);
    // value() throws on anything but an object, so other replies give 0.
    return j.is_object() ? j.value("id", int64_t(0)) : 0;
}

int64_t PersonsTest::addMedia(const MediaSpec& spec) {
    // The counter keeps names distinct within a test: PM000001, PM000002. Without a path the row
    // points at a file that does not exist.
    const std::string chiffre = strprintf("PM%06d", ++media_);
    const std::string path = spec.path.empty() ? "missing/" + chiffre + ".mp4" : spec.path;
    auto r = db->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created, "
        "duration_seconds, thumb_path, deleted_at) VALUES (?, ?, ?, 'video', ?, 1000, ?, ?, ?, ?)",
        chiffre, chiffre + ".mp4", spec.title, path, spec.dateCreated, spec.duration, spec.thumb,
        spec.trashed ? std::optional<std::string>("2024-06-01T00:00:00Z") : std::nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

}  // namespace mavlet::api::test
